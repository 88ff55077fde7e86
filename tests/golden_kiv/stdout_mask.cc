#include "stdout_mask.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace golden {
namespace {

constexpr std::string_view kAnyText = "[..]";
constexpr std::string_view kHome = "[HOME]";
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

// A golden line made ready to match: the literal pieces between its [..]
// masks, with [HOME] already replaced by the home path, so a home holding
// "[..]" or any other character means only itself.
struct Pattern {
  std::string_view source;  // the line as the golden file has it, line break included
  bool any_lines = false;   // the line is "..."
  bool broken = false;
  std::vector<std::string> pieces;  // one more than the [..] masks
};

std::vector<Pattern> compile(std::string_view golden, std::string_view home) {
  std::vector<Pattern> lines;
  for (size_t pos = 0; pos < golden.size();) {
    const Line line = line_at(golden, pos);
    Pattern p{golden.substr(pos, line.next - pos), line.text == kAnyLines, line.broken, {""}};
    for (size_t i = 0; !p.any_lines && i < line.text.size();) {
      const std::string_view rest = line.text.substr(i);
      if (rest.starts_with(kAnyText)) {
        p.pieces.emplace_back();
        i += kAnyText.size();
      } else if (rest.starts_with(kHome)) {
        p.pieces.back() += home;
        i += kHome.size();
      } else {
        p.pieces.back() += rest[0];
        ++i;
      }
    }
    lines.push_back(std::move(p));
    pos = line.next;
  }
  return lines;
}

// Whether a golden line other than "..." matches one line of the output.
// [..] is a star within the line: the first piece must begin it and the last
// end it, and each piece between is taken at its leftmost place after the
// one before, which never leaves less room than a later place (the classic
// greedy glob, without backtracking). Cost: at most one search of the line
// per piece, O(line length x golden line length) at worst.
bool matches(const Pattern& p, const Line& line) {
  if (p.broken != line.broken) return false;
  std::string_view text = line.text;
  if (p.pieces.size() == 1) return text == p.pieces[0];
  const std::string& first = p.pieces.front();
  const std::string& last = p.pieces.back();
  if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last)) return false;
  text = text.substr(first.size(), text.size() - first.size() - last.size());
  for (size_t k = 1; k + 1 < p.pieces.size(); ++k) {
    const size_t at = text.find(p.pieces[k]);
    if (at == kNone) return false;
    text.remove_prefix(at + p.pieces[k].size());
  }
  return true;
}

}  // namespace

// The classic greedy glob over lines: "..." is a star, every other golden
// line a one-line predicate. On a mismatch the match backtracks only to the
// last "..." passed, which takes one more line; the lines matched before
// that "..." are never revisited, because a block of lines between two stars
// that matches at its leftmost place leaves the most output for the rest.
// Memory: the compiled golden lines and O(1) besides; the output is never
// copied or split. Time: without "..." every output line is compared once;
// with it, each output line starts at most one attempt of the golden lines
// after the last "...", so at most (output lines) x (golden lines between
// two "...") line comparisons, each as bounded in matches().
StdoutMatch match_stdout(std::string_view golden, std::string_view actual, std::string_view home) {
  const std::vector<Pattern> g = compile(golden, home);
  const size_t n = g.size();
  // The furthest place an attempt broke off: by golden line, then by output
  // line, so that a golden line never found after a "..." is reported where
  // the output ended, with the output's last lines to show.
  StdoutMatch furthest;
  const auto broke_off = [&](size_t golden_line, size_t output_line, bool output_ended) {
    if (golden_line > furthest.golden_line ||
        (golden_line == furthest.golden_line && output_line >= furthest.output_line)) {
      furthest = {false, golden_line, output_line, golden_line == n, output_ended};
    }
  };
  size_t gi = 0, pos = 0, line = 0;
  bool star = false;
  size_t star_gi = 0, star_pos = 0, star_line = 0;
  while (pos < actual.size()) {
    if (gi < n && g[gi].any_lines) {
      star = true;
      star_gi = gi++;
      star_pos = pos;
      star_line = line;
      continue;
    }
    const Line a = line_at(actual, pos);
    if (gi < n && matches(g[gi], a)) {
      ++gi;
      pos = a.next;
      ++line;
      continue;
    }
    broke_off(gi, line, false);
    if (!star) return furthest;
    star_pos = line_at(actual, star_pos).next;
    ++star_line;
    gi = star_gi + 1;
    pos = star_pos;
    line = star_line;
  }
  while (gi < n && g[gi].any_lines) ++gi;
  if (gi == n) return {true};
  broke_off(gi, line, true);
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
    size_t at_literal = t.find(kHome);
    while (true) {
      if (at_home != kNone && at_home < i) at_home = t.find(home, i);
      if (at_literal != kNone && at_literal < i) at_literal = t.find(kHome, i);
      const size_t next = std::min(at_home, at_literal);
      if (next == kNone) break;
      out.append(t.substr(i, next - i));
      if (next == at_home) {
        out += kHome;
        i = next + home.size();
      } else {
        out += "[..]HOME]";
        i = next + kHome.size();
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
void append_aligned(std::string& out, const std::vector<const Pattern*>& g, const std::vector<Line>& a,
                    std::string_view home) {
  const size_t n = g.size(), m = a.size(), cols = m + 1;
  // A change costs more than "..." taking every line of the output.
  const uint64_t change = m + 1;
  std::vector<uint64_t> score((n + 1) * cols, 0);
  const auto at = [&](size_t i, size_t j) -> uint64_t& { return score[i * cols + j]; };
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      uint64_t best = std::numeric_limits<uint64_t>::max();
      if (i < n && g[i]->any_lines) {
        best = at(i + 1, j);                                 // "..." ends here
        if (j < m) best = std::min(best, at(i, j + 1) + 1);  // "..." takes a[j]
      } else {
        if (i < n) {
          best = at(i + 1, j) + change;  // the golden line is removed
          if (j < m) best = std::min(best, at(i + 1, j + 1) + (matches(*g[i], a[j]) ? 0 : change));
        }
        if (j < m) best = std::min(best, at(i, j + 1) + change);  // a[j] is added
      }
      at(i, j) = best;
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    const uint64_t here = at(i, j);
    if (i < n && g[i]->any_lines) {
      if (here == at(i + 1, j)) {
        // After the tool's last line, when it has no line break, a "..."
        // can only take nothing, and written there it would join that line.
        if (out.empty() || out.back() == '\n') out += g[i]->source;
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    if (i < n && j < m) {
      const bool same = matches(*g[i], a[j]);
      if (here == at(i + 1, j + 1) + (same ? 0 : change)) {
        if (same) {
          out += g[i]->source;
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

}  // namespace

// Bound: one match_stdout() first; then the golden lines that match at each
// end as they stand are kept in one pass over the output, and only the lines
// between are aligned, within kMaxCells cells. Past that, those lines are
// written as the tool's, [HOME] put in. The result is about as large as the
// output, which it holds.
std::string rewrite_golden(std::string_view golden, std::string_view actual, std::string_view home) {
  if (match_stdout(golden, actual, home).matched) return std::string(golden);
  const std::vector<Pattern> g = compile(golden, home);
  std::string out;
  out.reserve(actual.size() + golden.size());
  size_t head = 0, pos = 0;
  while (head < g.size() && pos < actual.size() && !g[head].any_lines) {
    const Line a = line_at(actual, pos);
    if (!matches(g[head], a)) break;
    out += g[head].source;
    ++head;
    pos = a.next;
  }
  size_t tail = g.size(), end = actual.size();
  while (tail > head && end > pos && !g[tail - 1].any_lines) {
    const Line a = line_before(actual, end);
    if (!matches(g[tail - 1], a)) break;
    --tail;
    end = a.start;
  }
  const std::string_view middle = actual.substr(0, end);
  const size_t max_lines = kMaxCells / (tail - head + 1);
  std::vector<Line> a;
  for (size_t p = pos; p < end && a.size() < max_lines; p = a.back().next) a.push_back(line_at(middle, p));
  if (a.size() < max_lines) {
    std::vector<const Pattern*> between;
    for (size_t k = head; k < tail; ++k) between.push_back(&g[k]);
    append_aligned(out, between, a, home);
  } else {
    for (size_t p = pos; p < end;) {
      const Line line = line_at(middle, p);
      append_written(out, line, home);
      p = line.next;
    }
  }
  for (size_t k = tail; k < g.size(); ++k) out += g[k].source;
  return out;
}

}  // namespace golden
