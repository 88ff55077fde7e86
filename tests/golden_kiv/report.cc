#include "report.h"

#include <algorithm>

#include "fixture.h"
#include "platform.h"
#include "text.h"

namespace golden {
namespace {

// Shows a byte sequence line by line, each line behind a margin, so that a
// "\r" or a missing final line break stands out. Long outputs are cut to
// the lines around `focus`.
std::string framed(std::string_view label, std::string_view bytes, size_t focus) {
  constexpr size_t kContextLines = 20;
  std::string out = "  " + std::string(label) + " (" + std::to_string(bytes.size()) + " bytes)";
  if (bytes.empty()) return out + ": (empty)\n";
  out += ":\n";
  std::string shown = visible(bytes);
  // Line numbers in `shown` match those of `bytes`: visible() keeps a real
  // line break after each "\n" and adds no other.
  const size_t focus_line =
      static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + std::min(focus, bytes.size()), '\n'));
  const size_t first = focus_line > kContextLines ? focus_line - kContextLines : 0;
  size_t line = 0, pos = 0;
  while (pos < shown.size()) {
    size_t end = shown.find('\n', pos);
    size_t next = end == std::string::npos ? shown.size() : end + 1;
    if (line >= first && line <= focus_line + kContextLines) {
      out += "    | " + shown.substr(pos, next - pos - (end == std::string::npos ? 0 : 1)) + "\n";
    } else if (line == first - 1 || line == focus_line + kContextLines + 1) {
      out += "    | ...\n";
    }
    pos = next;
    ++line;
  }
  if (bytes.back() != '\n') out += "    (no line break at the end)\n";
  return out;
}

}  // namespace

std::string values_mismatch(int32_t actual, int32_t expected) {
  return "  left (actual): " + std::to_string(actual) + "\n right (golden): " + std::to_string(expected) + "\n";
}

std::string bytes_mismatch(std::string_view actual, std::string_view expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t line = static_cast<size_t>(std::count(actual.begin(), actual.begin() + at, '\n')) + 1;
  const size_t line_start = actual.substr(0, at).rfind('\n');
  const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  std::string out = "  first difference at byte " + std::to_string(at) + " (line " + std::to_string(line) +
                    ", column " + std::to_string(column) + ")\n";
  out += framed("left, actual", actual, at);
  out += framed("right, golden", expected, at);
  return out;
}

std::string reproduce_by_hand(const std::filesystem::path& home, const std::filesystem::path& default_binary,
                              const std::vector<Command>& commands) {
  const std::string claude = bash_quote(path_text(home / ".claude"));
  std::string out = "  to reproduce by hand:\n";
  out += "    mkdir -p " + claude + " && printf %s " + bash_quote(settings_json(forward_slashes(default_binary))) +
         " > " + bash_quote(path_text(home / ".claude" / "settings.json")) + "\n";
  for (const Command& command : commands) out += "    " + shell_line(command) + "; echo \"exit $?\"\n";
  out += "    rm -rf " + bash_quote(path_text(home)) + "\n";
  return out;
}

}  // namespace golden
