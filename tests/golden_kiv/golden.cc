#include "golden.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include "failure.h"
#include "platform.h"
#include "text.h"

namespace golden {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::string bytes;
  if (std::error_code ec = read_file(path, bytes)) {
    throw Failure("Failed to read " + path_text(path) + ": " + ec.message());
  }
  return bytes;
}

}  // namespace

std::filesystem::path golden_dir(const std::filesystem::path& project_root) {
  return project_root / "tests/golden/kiv";
}

std::optional<int32_t> parse_exit_code(std::string_view text, std::string* error) {
  std::string_view s = trim_white_space(text);
  if (s.empty()) {
    *error = "cannot parse an exit code from empty text";
    return std::nullopt;
  }
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) {
    *error = "a sign alone is not an exit code: '" + std::string(s) + "'";
    return std::nullopt;
  }
  // Accumulate the magnitude in 64 bits and stop as soon as it leaves the
  // range, so a long string of digits cannot overflow.
  int64_t magnitude = 0;
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *error = "invalid digit in exit code '" + visible(s) + "'";
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > limit) {
      // Report every later bad character as a digit problem first.
      bool all_digits = s.find_first_not_of("0123456789", i) == std::string_view::npos;
      *error = all_digits ? "exit code '" + std::string(s) + "' is out of the signed 32-bit range"
                          : "invalid digit in exit code '" + visible(s) + "'";
      return std::nullopt;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name) {
  const std::filesystem::path path = golden_dir(project_root) / (std::string(case_name) + ".exitcode");
  std::string bytes = read_whole(path);
  if (!is_valid_utf8(bytes)) {
    throw Failure("Failed to read " + path_text(path) + ": the file is not valid UTF-8 text");
  }
  std::string error;
  std::optional<int32_t> code = parse_exit_code(bytes, &error);
  if (!code) throw Failure("Failed to parse " + path_text(path) + ": " + error);
  return *code;
}

std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name) {
  return read_whole(golden_dir(project_root) / (std::string(case_name) + ".stdout"));
}

}  // namespace golden
