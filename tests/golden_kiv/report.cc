#include "report.h"

#include <algorithm>
#include <cstring>

#include "platform.h"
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
                              const std::vector<Command>& commands) {
  std::string out = "to reproduce by hand:\n";
  for (const HomeFile& file : files) {
    out += "  mkdir -p " + bash_quote(path_text((home / file.relative).parent_path())) + " && printf %s " +
           bash_quote(file.content) + " > " + bash_quote(path_text(home / file.relative)) + "\n";
  }
  for (const Command& command : commands) out += "  " + shell_line(command) + "; echo \"exit $?\"\n";
  out += "  rm -rf " + bash_quote(path_text(home)) + "\n";
  return out;
}

}  // namespace golden
