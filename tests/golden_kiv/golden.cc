#include "golden.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include "failure.h"
#include "os.h"
#include "text.h"

namespace golden {
namespace {

std::string read_whole(const std::filesystem::path& project_root, const std::filesystem::path& path,
                       std::string_view case_name) {
  std::string bytes;
  if (std::error_code ec = read_file(path, bytes)) {
    throw Failure("Failed to read " + path_text(path) + ": " + ec.message(),
                  how_to_accept(project_root, path, case_name));
  }
  return bytes;
}

}  // namespace

std::filesystem::path golden_dir(const std::filesystem::path& project_root) {
  return project_root / "tests/golden/kiv";
}

namespace {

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
      *error = "invalid digit in exit code '" + escaped(s, Escaping::kKeepLayout) + "'";
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > limit) {
      // Report every later bad character as a digit problem first.
      bool all_digits = s.find_first_not_of("0123456789", i) == std::string_view::npos;
      *error = all_digits ? "exit code '" + std::string(s) + "' is out of the signed 32-bit range"
                          : "invalid digit in exit code '" + escaped(s, Escaping::kKeepLayout) + "'";
      return std::nullopt;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

std::optional<int32_t> read_exit_code(std::string_view text) {
  std::string error;
  return parse_exit_code(text, &error);
}

std::string exit_code_error(std::string_view text) {
  std::string error;
  (void)parse_exit_code(text, &error);
  return error;
}

std::string how_to_accept(const std::filesystem::path& project_root, const std::filesystem::path& path,
                          std::string_view case_name) {
  return "  golden file: " + path_text(path.lexically_relative(project_root)) +
         "\n  to take the tool's value as the golden one: golden_kiv_bless --write " +
         escaped(case_name, Escaping::kKeepLayout) + "\n";
}

int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name) {
  const std::filesystem::path path = golden_dir(project_root) / (std::string(case_name) + ".exitcode");
  std::string bytes = read_whole(project_root, path, case_name);
  if (!is_valid_utf8(bytes)) {
    throw Failure("Failed to read " + path_text(path) + ": the file is not valid UTF-8 text",
                  how_to_accept(project_root, path, case_name));
  }
  std::string error;
  std::optional<int32_t> code = parse_exit_code(bytes, &error);
  if (!code) {
    throw Failure("Failed to parse " + path_text(path) + ": " + error, how_to_accept(project_root, path, case_name));
  }
  return *code;
}

std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name) {
  const std::filesystem::path path = golden_dir(project_root) / (std::string(case_name) + ".stdout");
  return read_whole(project_root, path, case_name);
}

}  // namespace golden
