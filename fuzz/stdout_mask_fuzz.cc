// Golden standard output with masks. The input is a home, a golden and an
// output, apart at the first two NUL bytes; in each, the bytes 0x01, 0x02
// and 0x03 stand for "[..]", "[HOME]" and "...", so that the mutator meets
// the masks often, in the tool's output and in the home too.
//
// Properties: a text without mask syntax matches itself and nothing else;
// a mismatch's line indices lie within the two texts, and the "ended" flags
// say exactly when an index is past its text's last line; the rewrite of
// any golden matches the output it was made from (a literal "[HOME]" or a
// line "..." in the output included, and with an empty home), and comes
// back unchanged when the golden already matched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "stdout_mask.h"

namespace {

std::string expanded(std::string_view part) {
  std::string out;
  for (const char c : part) {
    if (c == '\x01') {
      out += "[..]";
    } else if (c == '\x02') {
      out += "[HOME]";
    } else if (c == '\x03') {
      out += "...";
    } else {
      out += c;
    }
  }
  return out;
}

size_t line_count(std::string_view text) {
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool has_mask_syntax(std::string_view text) {
  if (text.find("[..]") != std::string_view::npos || text.find("[HOME]") != std::string_view::npos) return true;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(pos, end - pos) == "...") return true;
    pos = end + 1;
  }
  return false;
}

void check_indices(const golden::StdoutMatch& m, std::string_view golden, std::string_view actual) {
  if (m.matched) return;
  const size_t golden_lines = line_count(golden), output_lines = line_count(actual);
  FUZZ_CHECK(m.golden_line <= golden_lines);
  FUZZ_CHECK(m.output_line <= output_lines);
  FUZZ_CHECK(m.golden_ended == (m.golden_line == golden_lines));
  FUZZ_CHECK(m.output_ended == (m.output_line == output_lines));
  FUZZ_CHECK(!(m.golden_ended && m.output_ended));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string home = expanded(input.substr(0, first));
  const std::string golden =
      first == std::string_view::npos ? "" : expanded(input.substr(first + 1, second - first - 1));
  const std::string actual = second == std::string_view::npos ? "" : expanded(input.substr(second + 1));

  const golden::StdoutMatch m = golden::match_stdout(golden, actual, home);
  check_indices(m, golden, actual);
  if (!has_mask_syntax(golden)) FUZZ_CHECK(m.matched == (golden == actual));
  if (!has_mask_syntax(actual)) FUZZ_CHECK(golden::match_stdout(actual, actual, home).matched);

  const std::string rewritten = golden::rewrite_golden(golden, actual, home);
  const golden::StdoutMatch again = golden::match_stdout(rewritten, actual, home);
  FUZZ_CHECK(again.matched);
  if (m.matched) FUZZ_CHECK(rewritten == golden);
  return 0;
}
