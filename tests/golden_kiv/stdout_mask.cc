#include "stdout_mask.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace golden {
namespace {

constexpr std::string_view kAnyText = "[..]";
constexpr std::string_view kHomeMask = "[HOME]";
constexpr std::string_view kAnyLines = "...";
constexpr size_t kNone = std::string_view::npos;

// One line of a text: where it starts, its bytes without the line break,
// whether it has one, and where the next line starts.
struct Line {
  size_t start = 0;
  std::string_view text;
  bool broken = false;
  size_t next = 0;
};

Line line_at(std::string_view bytes, size_t start) {
  const size_t end = bytes.find('\n', start);
  if (end == kNone) return {start, bytes.substr(start), false, bytes.size()};
  return {start, bytes.substr(start, end - start), true, end + 1};
}

// The line that ends at `next` (after its line break, if it has one).
Line line_before(std::string_view bytes, size_t next) {
  const bool broken = bytes[next - 1] == '\n';
  const size_t text_end = broken ? next - 1 : next;
  const size_t before = text_end == 0 ? kNone : bytes.rfind('\n', text_end - 1);
  const size_t start = before == kNone ? 0 : before + 1;
  return {start, bytes.substr(start, text_end - start), broken, next};
}

bool any_lines(const Line& golden_line) { return golden_line.text == kAnyLines; }

// Matches golden lines other than "..." against lines of the output. A line
// without '[' is compared as it stands; one with masks is first cut into the
// literal pieces between its [..] masks, [HOME] replaced by the home path
// (so a home holding "[..]" or any other character means only itself), in
// buffers kept from line to line. Nothing is held per golden line, so a
// golden as large as the output costs no more memory than a small one.
class LineMatcher {
 public:
  explicit LineMatcher(std::string_view home) : home_(home) {}

  // [..] is a star within the line: the first piece must begin it and the
  // last end it, and each piece between is taken at its leftmost place after
  // the one before, which never leaves less room than a later place (the
  // classic greedy glob, without backtracking). Cost: the golden line's
  // length, and at most one search of the output line per piece, so
  // O(output line x golden line) at worst.
  bool operator()(const Line& golden_line, const Line& line) {
    if (golden_line.broken != line.broken) return false;
    if (golden_line.text.find('[') == kNone) return golden_line.text == line.text;
    cut(golden_line.text);
    std::string_view text = line.text;
    if (used_ == 1) return text == pieces_[0];
    const std::string& first = pieces_[0];
    const std::string& last = pieces_[used_ - 1];
    if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last)) return false;
    text = text.substr(first.size(), text.size() - first.size() - last.size());
    for (size_t k = 1; k + 1 < used_; ++k) {
      const size_t at = text.find(pieces_[k]);
      if (at == kNone) return false;
      text.remove_prefix(at + pieces_[k].size());
    }
    return true;
  }

 private:
  void cut(std::string_view text) {
    used_ = 0;
    next_piece();
    while (!text.empty()) {
      const size_t bracket = text.find('[');
      pieces_[used_ - 1].append(text.substr(0, bracket));
      if (bracket == kNone) break;
      text.remove_prefix(bracket);
      if (text.starts_with(kAnyText)) {
        next_piece();
        text.remove_prefix(kAnyText.size());
      } else if (text.starts_with(kHomeMask)) {
        pieces_[used_ - 1].append(home_);
        text.remove_prefix(kHomeMask.size());
      } else {
        pieces_[used_ - 1] += '[';
        text.remove_prefix(1);
      }
    }
  }

  void next_piece() {
    if (used_ == pieces_.size()) pieces_.emplace_back();
    pieces_[used_++].clear();
  }

  std::string_view home_;
  std::vector<std::string> pieces_;
  size_t used_ = 0;
};

}  // namespace

// The classic greedy glob over lines: "..." is a star, every other golden
// line a one-line predicate. On a mismatch the match backtracks only to the
// last "..." passed, which takes one more line; the lines matched before
// that "..." are never revisited, because a block of lines between two stars
// that matches at its leftmost place leaves the most output for the rest.
// Memory: O(1) besides the pieces of one golden line; neither text is copied
// or split. Time: without "..." every line is compared once; with it, each
// output line starts at most one attempt of the golden lines after the last
// "...", so at most (output lines) x (golden lines between two "...") line
// comparisons, each as bounded in LineMatcher.
StdoutMatch match_stdout(std::string_view golden, std::string_view actual, std::string_view home) {
  LineMatcher matches(home);
  // The furthest place an attempt broke off: by golden line, then by output
  // line, so that a golden line never found after a "..." is reported where
  // the output ended, with the output's last lines to show.
  StdoutMatch furthest;
  const auto broke_off = [&](size_t golden_line, size_t output_line, bool golden_ended, bool output_ended) {
    if (golden_line > furthest.golden_line ||
        (golden_line == furthest.golden_line && output_line >= furthest.output_line)) {
      furthest = {false, golden_line, output_line, golden_ended, output_ended};
    }
  };
  // Each text's place as a byte offset and a line number; the star's is
  // where the golden resumes after the last "..." and the output line it
  // tries next.
  size_t gpos = 0, gline = 0, pos = 0, line = 0;
  bool star = false;
  size_t star_gpos = 0, star_gline = 0, star_pos = 0, star_line = 0;
  while (pos < actual.size()) {
    const Line g = gpos < golden.size() ? line_at(golden, gpos) : Line{};
    if (gpos < golden.size() && any_lines(g)) {
      star = true;
      gpos = star_gpos = g.next;
      gline = star_gline = gline + 1;
      star_pos = pos;
      star_line = line;
      continue;
    }
    const Line a = line_at(actual, pos);
    if (gpos < golden.size() && matches(g, a)) {
      gpos = g.next;
      ++gline;
      pos = a.next;
      ++line;
      continue;
    }
    broke_off(gline, line, gpos == golden.size(), false);
    if (!star) return furthest;
    star_pos = line_at(actual, star_pos).next;
    ++star_line;
    gpos = star_gpos;
    gline = star_gline;
    pos = star_pos;
    line = star_line;
  }
  while (gpos < golden.size()) {
    const Line g = line_at(golden, gpos);
    if (!any_lines(g)) break;
    gpos = g.next;
    ++gline;
  }
  if (gpos == golden.size()) return {true};
  broke_off(gline, line, false, true);
  return furthest;
}

namespace {

// The tool's line as golden text that matches it again: the home path as
// [HOME], a literal "[HOME]" as "[..]HOME]", and a line that is only "..."
// as "[..]...". A literal "[..]" is kept: it matches itself. No mask can form
// across a replacement, since each replacement starts with '[' and a mask
// has no '[' but its first byte. Linear in the line, times the home's length
// at worst.
void append_written(std::string& out, const Line& line, std::string_view home) {
  const std::string_view t = line.text;
  if (t == kAnyLines) {
    out += kAnyText;
    out += kAnyLines;
  } else {
    size_t i = 0;
    size_t at_home = home.empty() ? kNone : t.find(home);
    size_t at_literal = t.find(kHomeMask);
    while (true) {
      if (at_home != kNone && at_home < i) at_home = t.find(home, i);
      if (at_literal != kNone && at_literal < i) at_literal = t.find(kHomeMask, i);
      const size_t next = std::min(at_home, at_literal);
      if (next == kNone) break;
      out.append(t.substr(i, next - i));
      if (next == at_home) {
        out += kHomeMask;
        i = next + home.size();
      } else {
        out += "[..]HOME]";
        i = next + kHomeMask.size();
      }
    }
    out.append(t.substr(i));
  }
  if (line.broken) out += '\n';
}

// The alignment's table has at most this many cells (32 MiB of scores);
// past it the lines between the matching ends are written as the tool's.
constexpr size_t kMaxCells = size_t{1} << 22;

// Aligns the golden lines `g` with the output lines `a` by the fewest lines
// changed, added and removed (each counts 1), "..." taking any lines for
// free, and, among alignments as good, the one where "..." takes the fewest:
// a line the tool changed right after a "..." is shown changed, not
// swallowed. Appends the text of that alignment to `out`. Time and memory:
// (g + 1) x (a + 1) cells, one line comparison each.
void append_aligned(std::string& out, const std::vector<Line>& g, const std::vector<Line>& a, std::string_view home,
                    LineMatcher& matches) {
  const size_t n = g.size(), m = a.size(), cols = m + 1;
  // A change costs more than "..." taking every line of the output.
  const uint64_t change = m + 1;
  std::vector<uint64_t> score((n + 1) * cols, 0);
  const auto at = [&](size_t i, size_t j) -> uint64_t& { return score[i * cols + j]; };
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      uint64_t best = std::numeric_limits<uint64_t>::max();
      if (i < n && any_lines(g[i])) {
        best = at(i + 1, j);                                 // "..." ends here
        if (j < m) best = std::min(best, at(i, j + 1) + 1);  // "..." takes a[j]
      } else {
        if (i < n) {
          best = at(i + 1, j) + change;  // the golden line is removed
          if (j < m) best = std::min(best, at(i + 1, j + 1) + (matches(g[i], a[j]) ? 0 : change));
        }
        if (j < m) best = std::min(best, at(i, j + 1) + change);  // a[j] is added
      }
      at(i, j) = best;
    }
  }
  // The golden line as written: its text, and its line break where it has one.
  const auto source = [](const Line& line) {
    return std::string_view(line.text.data(), line.text.size() + (line.broken ? 1 : 0));
  };
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    const uint64_t here = at(i, j);
    if (i < n && any_lines(g[i])) {
      if (here == at(i + 1, j)) {
        // After the tool's last line, when it has no line break, a "..."
        // can only take nothing, and written there it would join that line.
        if (out.empty() || out.back() == '\n') out += source(g[i]);
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    if (i < n && j < m) {
      const bool same = matches(g[i], a[j]);
      if (here == at(i + 1, j + 1) + (same ? 0 : change)) {
        if (same) {
          out += source(g[i]);
        } else {
          append_written(out, a[j], home);
        }
        ++i, ++j;
        continue;
      }
    }
    if (i < n && here == at(i + 1, j) + change) {
      ++i;
      continue;
    }
    append_written(out, a[j], home);
    ++j;
  }
}

// Appends the lines of `text` from `start` to `end` to `lines`; false, and
// some left out, when there are more than `max`.
bool lines_between(std::string_view text, size_t start, size_t end, size_t max, std::vector<Line>* lines) {
  for (size_t p = start; p < end; p = lines->back().next) {
    if (lines->size() == max) return false;
    lines->push_back(line_at(text, p));
  }
  return true;
}

}  // namespace

// Bound: one match_stdout() first; then the golden lines that match at each
// end as they stand are kept in one pass over each text, and only the lines
// between are aligned, within kMaxCells cells (8 bytes each, and 40 for
// each line aligned: 200 MiB at most, for a golden of four million lines).
// Past that, those lines are written as the tool's, [HOME] put in. The
// result is about as large as the output, which it holds.
std::string rewrite_golden(std::string_view golden, std::string_view actual, std::string_view home) {
  if (match_stdout(golden, actual, home).matched) return std::string(golden);
  LineMatcher matches(home);
  std::string out;
  out.reserve(actual.size() + golden.size());
  size_t ghead = 0, head = 0;
  while (ghead < golden.size() && head < actual.size()) {
    const Line g = line_at(golden, ghead), a = line_at(actual, head);
    if (any_lines(g) || !matches(g, a)) break;
    ghead = g.next;
    head = a.next;
  }
  size_t gtail = golden.size(), tail = actual.size();
  while (gtail > ghead && tail > head) {
    const Line g = line_before(golden, gtail), a = line_before(actual, tail);
    if (any_lines(g) || !matches(g, a)) break;
    gtail = g.start;
    tail = a.start;
  }
  out.append(golden.substr(0, ghead));
  std::vector<Line> g, a;
  const bool small = lines_between(golden, ghead, gtail, kMaxCells - 1, &g) &&
                     lines_between(actual.substr(0, tail), head, tail, kMaxCells / (g.size() + 1) - 1, &a);
  if (small) {
    append_aligned(out, g, a, home, matches);
  } else {
    for (size_t p = head; p < tail;) {
      const Line line = line_at(actual.substr(0, tail), p);
      append_written(out, line, home);
      p = line.next;
    }
  }
  out.append(golden.substr(gtail));
  return out;
}

}  // namespace golden
