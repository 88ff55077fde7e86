/*
 * Names, reads, parses and replaces the golden files that hold expected exit codes and standard
 * output. golden_exit_code() and golden_stdout() throw a Failure with a kUnreadable Mismatch when
 * a file cannot be used, while parse_exit_code() and replace_golden_file() hand the error back to
 * their caller. Both readers and golden_files() get their paths from golden_file(), which keeps
 * the naming in one place.
 */
#include "golden.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include "failure.h"
#include "system_io.h"
#include "text.h"

namespace golden {
namespace {

// What the report needs of a golden file that could not be used.
Mismatch unreadable(const GoldenFile& file, std::string_view case_name) {
  return {Mismatch::Kind::kUnreadable, file, std::string(case_name), {}, {}, {}};
}

std::string read_whole(const GoldenFile& file, std::string_view case_name) {
  std::string bytes;
  if (std::error_code ec = read_file(file.path, bytes)) {
    throw Failure("Failed to read " + path_text(file.path) + ": " + ec.message(), unreadable(file, case_name));
  }
  return bytes;
}

// Writes *error only when it returns no value. Surrounding white space and a leading plus are
// accepted, so " 5\r\n" gives 5 and "+7" gives 7.
std::optional<int32_t> parse_code(std::string_view text, std::string* error) {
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
  // The negative side reaches one further: -2147483648 passes and 2147483648 does not. The minimum
  // is widened before it is negated, since its negation does not fit in 32 bits.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *error = "invalid digit in exit code '" + escaped(s, Escaping::kKeepLayout) + "'";
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (s[i] - '0');
    // For 99999999999x the limit is passed at the tenth digit; the scan of the rest then finds the
    // x, so the message is about a digit and not the range.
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

std::filesystem::path golden_dir(const std::filesystem::path& project_root) {
  return project_root / "tests/golden/kiv";
}

GoldenFile golden_file(const std::filesystem::path& project_root, std::string_view case_name, GoldenKind kind) {
  const std::string_view suffix = kind == GoldenKind::kExitCode ? ".exitcode" : ".stdout";
  return {golden_dir(project_root) / (std::string(case_name) + std::string(suffix)), kind};
}

std::optional<GoldenKind> golden_kind(Check::Kind kind) {
  switch (kind) {
    case Check::kStdoutEqualsGolden:
    case Check::kStdoutMatchesGolden:
      return GoldenKind::kStdout;
    case Check::kStderrContains:
    case Check::kFileExists:
      return std::nullopt;
  }
  // Reached only by a value that is no enumerator. The switch has no default, so a compiler that
  // warns about unhandled enumerators will point here when a kind is added.
  return std::nullopt;
}

std::vector<GoldenFile> golden_files(const std::filesystem::path& project_root, const Scenario& scenario) {
  // The exit code file is always first, even for a scenario without checks. Each check on standard
  // output then adds its file, and repeats are not merged.
  std::vector<GoldenFile> files = {golden_file(project_root, scenario.case_name, GoldenKind::kExitCode)};
  for (const Check& c : scenario.checks) {
    if (const std::optional<GoldenKind> kind = golden_kind(c.kind)) {
      files.push_back(golden_file(project_root, scenario.case_name, *kind));
    }
  }
  return files;
}

ExitCodeText parse_exit_code(std::string_view text) {
  ExitCodeText parsed;
  parsed.code = parse_code(text, &parsed.error);
  return parsed;
}

std::string exit_code_file_text(int32_t code) { return std::to_string(code) + "\n"; }

std::error_code replace_golden_file(const GoldenFile& file, std::string_view bytes) {
  // The new bytes go to a neighbour such as setup.exitcode.bless-part and are renamed into place,
  // so a failed write leaves the old golden file whole.
  std::filesystem::path part = file.path;
  part += ".bless-part";
  std::error_code ec = write_file(part, bytes);
  if (!ec) std::filesystem::rename(part, file.path, ec);
  if (ec) {
    // The cleanup has its own error code, so that the caller still gets the one from the write or
    // the rename.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
  return ec;
}

int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name) {
  const GoldenFile file = golden_file(project_root, case_name, GoldenKind::kExitCode);
  std::string bytes = read_whole(file, case_name);
  if (!is_valid_utf8(bytes)) {
    throw Failure("Failed to read " + path_text(file.path) + ": the file is not valid UTF-8 text",
                  unreadable(file, case_name));
  }
  const ExitCodeText parsed = parse_exit_code(bytes);
  if (!parsed.code) {
    throw Failure("Failed to parse " + path_text(file.path) + ": " + parsed.error, unreadable(file, case_name));
  }
  return *parsed.code;
}

std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name) {
  // Unlike the exit code, these bytes are not checked for UTF-8.
  return read_whole(golden_file(project_root, case_name, GoldenKind::kStdout), case_name);
}

}  // namespace golden
