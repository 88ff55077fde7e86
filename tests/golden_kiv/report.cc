#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "proc/command_line.h"
#include "text.h"

namespace golden {
namespace {

constexpr size_t kContextLines = 20;   // around a difference, and at each end of a long stream
constexpr size_t kMaxLineBytes = 400;  // of one line; a stream without line breaks is one line

// Lines [first, last] of a byte sequence, counted from 0.
struct LineRange {
  size_t first;
  size_t last;
};

size_t count_lines(std::string_view bytes) {
  size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.empty() || bytes.back() == '\n' ? lines : lines + 1;
}

// Where a long line is cut: at most kMaxLineBytes, never inside a UTF-8
// sequence.
size_t cut_point(std::string_view line) {
  size_t at = kMaxLineBytes;
  while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Shows the lines of `bytes` that `ranges` (sorted, apart) name, each behind
// a margin so that a "\r" or a trailing blank stands out, and says what lies
// between them.
std::string framed(std::string_view label, std::string_view bytes, const std::vector<LineRange>& ranges) {
  std::string out = "  " + std::string(label) + " (" + std::to_string(bytes.size()) + " bytes)";
  if (bytes.empty()) return out + ": (empty)\n";
  out += ":\n";
  const auto skipped = [&out](size_t lines, size_t size) {
    out += "    | ... " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " (" + std::to_string(size) +
           " bytes) left out ...\n";
  };
  size_t line = 0, pos = 0;
  for (const LineRange& range : ranges) {
    const size_t skip_from = pos, skip_lines = range.first - line;
    for (; line < range.first && pos < bytes.size(); ++line) {
      const void* end = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
      pos = end == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(end) - bytes.data()) + 1;
    }
    if (skip_lines > 0) skipped(skip_lines, pos - skip_from);
    for (; line <= range.last && pos < bytes.size(); ++line) {
      size_t end = bytes.find('\n', pos);
      size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
      std::string_view text = bytes.substr(pos, next - pos);
      std::string shown;
      if (text.size() > kMaxLineBytes + 64) {
        const size_t cut = cut_point(text);
        shown =
            visible(text.substr(0, cut)) + " ... (" + std::to_string(text.size() - cut) + " more bytes on this line)";
      } else {
        shown = visible(text);
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();  // visible() breaks the line after "\n"
      }
      out += "    | " + shown + "\n";
      pos = next;
    }
  }
  if (pos < bytes.size()) skipped(count_lines(bytes.substr(pos)), bytes.size() - pos);
  if (bytes.back() != '\n') out += "    (no line break at the end)\n";
  return out;
}

}  // namespace

std::string values_mismatch(std::string_view actual, std::string_view expected) {
  return "  left (actual): " + std::string(actual) + "\n right (golden): " + std::string(expected) + "\n";
}

std::string bytes_mismatch(std::string_view actual, std::string_view expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t line = static_cast<size_t>(std::count(actual.begin(), actual.begin() + at, '\n'));
  const size_t line_start = actual.substr(0, at).rfind('\n');
  const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  std::string out = "  first difference at byte " + std::to_string(at) + " (line " + std::to_string(line + 1) +
                    ", column " + std::to_string(column) + ")\n";
  const std::vector<LineRange> around = {{line > kContextLines ? line - kContextLines : 0, line + kContextLines}};
  out += framed("left, actual", actual, around);
  out += framed("right, golden", expected, around);
  return out;
}

std::string stream_excerpt(std::string_view label, std::string_view bytes) {
  const size_t lines = count_lines(bytes);
  if (lines <= 2 * kContextLines + 5) return framed(label, bytes, {{0, lines}});
  return framed(label, bytes, {{0, kContextLines - 1}, {lines - kContextLines, lines}});
}

namespace {

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t end = bytes.find('\n', pos);
    const size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

std::string diff_line(char mark, std::string_view line) {
  std::string shown = visible(line.size() > kMaxLineBytes + 64 ? line.substr(0, cut_point(line)) : line);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  if (line.empty() || line.back() != '\n') shown += "  (no line break at the end)";
  return "    " + std::string(1, mark) + shown + "\n";
}

}  // namespace

std::string unified_diff(std::string_view golden, std::string_view actual) {
  constexpr size_t kContext = 3, kMaxShown = 200, kMaxTable = size_t{1} << 22;
  const std::vector<std::string_view> a = split_lines(golden), b = split_lines(actual);
  // The common ends first; the middle is matched by a longest common
  // subsequence when it is small enough, else shown as removed and added.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  // Each entry of the script: ' ', '-' or '+', with the line's index in a or b.
  std::vector<std::pair<char, size_t>> script;
  for (size_t i = 0; i < head; ++i) script.emplace_back(' ', i);
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kMaxTable) {
    std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
    const auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        script.emplace_back(' ', head + i);
        ++i, ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        script.emplace_back('-', head + i++);
      } else {
        script.emplace_back('+', head + j++);
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) script.emplace_back('-', head + i);
    for (size_t j = 0; j < m; ++j) script.emplace_back('+', head + j);
  }
  for (size_t i = 0; i < tail; ++i) script.emplace_back(' ', a.size() - tail + i);

  // Hunks: the changes with their context, each under an "@@" line.
  std::string out;
  size_t shown = 0;
  for (size_t k = 0; k < script.size();) {
    if (script[k].first == ' ') {
      ++k;
      continue;
    }
    // A hunk runs from this change to the last one that follows within twice
    // the context, with the context on both sides.
    size_t last = k;
    for (size_t e = k + 1; e < script.size() && e - last <= 2 * kContext; ++e) {
      if (script[e].first != ' ') last = e;
    }
    const size_t begin = k >= kContext ? k - kContext : 0;
    const size_t end = std::min(script.size(), last + 1 + kContext);
    size_t a_first = 0, a_count = 0, b_first = 0, b_count = 0;
    // Line numbers of the hunk: where it starts in each file, counted from 1.
    {
      size_t ai = 0, bi = 0;
      for (size_t e = 0; e < begin; ++e) {
        if (script[e].first != '+') ++ai;
        if (script[e].first != '-') ++bi;
      }
      a_first = ai + 1, b_first = bi + 1;
      for (size_t e = begin; e < end; ++e) {
        if (script[e].first != '+') ++a_count;
        if (script[e].first != '-') ++b_count;
      }
    }
    out += "    @@ -" + std::to_string(a_count == 0 ? a_first - 1 : a_first) + "," + std::to_string(a_count) + " +" +
           std::to_string(b_count == 0 ? b_first - 1 : b_first) + "," + std::to_string(b_count) + " @@\n";
    for (size_t e = begin; e < end; ++e, ++shown) {
      if (shown == kMaxShown) {
        return out + "    ... the rest of the difference is left out\n";
      }
      const auto& [mark, index] = script[e];
      out += diff_line(mark, mark == '+' ? b[index] : a[index]);
    }
    k = end;
  }
  return out;
}

std::string stream_tail(std::string_view label, std::string_view tail, size_t total) {
  constexpr size_t kTailLines = 10;
  // The first line of the tail may be the end of a longer one.
  if (total > tail.size()) {
    const size_t first_break = tail.find('\n');
    tail.remove_prefix(first_break == std::string_view::npos ? 0 : first_break + 1);
  }
  const size_t lines = count_lines(tail);
  std::string out = framed(label, tail, {{lines > kTailLines ? lines - kTailLines : 0, lines}});
  // framed() counts the bytes it was given; say how many there are in all.
  const std::string given = "(" + std::to_string(tail.size()) + " bytes)";
  out.replace(out.find(given), given.size(), "(" + std::to_string(total) + " bytes)");
  const size_t before = total - tail.size();
  if (before > 0 && lines <= kTailLines) {
    const size_t at = out.find(":\n") + 2;
    out.insert(at, "    | ... " + std::to_string(before) + " bytes before these left out ...\n");
  }
  return out;
}

std::string tree_listing(const std::filesystem::path& home, const std::filesystem::path& dir, size_t limit) {
  std::vector<std::string> entries;
  std::error_code ec;
  const std::filesystem::path top = home / dir;
  if (!std::filesystem::exists(std::filesystem::symlink_status(top, ec))) {
    return "  nothing exists at " + path_text(dir) + " in the home\n";
  }
  // Links are listed, not followed: the tool's tree is what is reported.
  for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::string line = path_text(std::filesystem::relative(entry.path(), home, ec));
    std::error_code type_error;
    if (entry.is_symlink(type_error)) {
      line += " -> " + path_text(std::filesystem::read_symlink(entry.path(), type_error));
    } else if (entry.is_directory(type_error)) {
      line += "/";
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  std::string out = "  what the tool left under " + path_text(dir) + " (" + std::to_string(entries.size()) +
                    (entries.size() == 1 ? " entry" : " entries") + "):\n";
  if (ec) out += "    (listing stopped: " + ec.message() + ")\n";
  for (size_t i = 0; i < entries.size() && i < limit; ++i) out += "    " + entries[i] + "\n";
  if (entries.size() > limit) out += "    ... and " + std::to_string(entries.size() - limit) + " more\n";
  return out;
}

std::string reproduce_by_hand(const std::filesystem::path& home, const std::vector<HomeFile>& files,
                              const std::vector<proc::Command>& commands) {
  std::string out = "to reproduce by hand:\n";
  for (const HomeFile& file : files) {
    out += "  mkdir -p " + proc::bash_quote(path_text((home / file.relative).parent_path())) + " && printf %s " +
           proc::bash_quote(file.content) + " > " + proc::bash_quote(path_text(home / file.relative)) + "\n";
  }
  for (const proc::Command& command : commands) out += "  " + shell_line(command) + "; echo \"exit $?\"\n";
  out += "  rm -rf " + proc::bash_quote(path_text(home)) + "\n";
  return out;
}

}  // namespace golden
