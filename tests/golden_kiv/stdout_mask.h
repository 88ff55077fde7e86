// Golden standard output that may hold what changes on every run.
//
// A golden file read this way is the tool's output byte for byte, with
// three exceptions:
//   [..]     within a line, any text (possibly none), never a line break;
//   ...      a line that is only these three dots: any number of whole
//            lines, none at all included, whatever their ending;
//   [HOME]   the scenario's home path, as the tool's environment gives it.
// Everything else is compared byte for byte: a "\r", a blank at a line's
// end, and the line break at the end (a golden ending in "\n" does not match
// an output without one, nor the other way round). "...\r" is no mask, and
// there is no way to write a literal "[..]": "[..]" itself matches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace golden {

// Whether the tool's output matched, and, when it did not, where the
// alignment that got furthest broke off: the golden line that did not match
// and the tool's line it was held against, both counted from 0. A line is
// the text up to and with its "\n", or a last piece without one. When one
// side had ended there, its index is its number of lines and its flag is
// set; the two flags are never both set.
struct StdoutMatch {
  bool matched = false;
  size_t golden_line = 0;
  size_t output_line = 0;
  bool golden_ended = false;  // the tool wrote more lines than the golden allows
  bool output_ended = false;  // the output ended before the golden line
};

// Matches the tool's standard output `actual` against `golden`, with `home`
// for [HOME]. See the bound next to the code: linear in the output, times
// the golden lines between two "..." lines where they must search.
StdoutMatch match_stdout(std::string_view golden, std::string_view actual, std::string_view home);

// The golden text that golden_kiv_bless writes for `actual`: `golden` as it
// is when it matches; otherwise every line of it that still matches its line
// of the output (a mask or plain text) and every "..." line are kept (but a
// "..." after the tool's last line when that has no line break), and the
// tool's own text stands where a line no longer matches, the lines added and
// removed included. In the tool's text the home path is written as [HOME],
// which matches it on every run, where the raw path (a new temporary
// directory each time) would never match again; a literal "[HOME]" is
// written as "[..]HOME]", a line that is only "..." as "[..]...", and a
// literal "[..]" stays, so that each still matches its one line, a little
// more loosely. The result always matches `actual`. Bounded as stated next
// to the code.
std::string rewrite_golden(std::string_view golden, std::string_view actual, std::string_view home);

}  // namespace golden
