// The golden store: expected exit codes and standard output, kept as files
// under tests/golden/kiv and read afresh at every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogue.h"

namespace golden {

std::filesystem::path golden_dir(const std::filesystem::path& project_root);

// What a golden file holds: the main run's exit code, or its standard output
// byte for byte.
enum class GoldenKind { kExitCode, kStdout };

struct GoldenFile {
  std::filesystem::path path;
  GoldenKind kind;
};

// The one place a golden file's name is made: "<case>.exitcode" or
// "<case>.stdout" in golden_dir().
GoldenFile golden_file(const std::filesystem::path& project_root, std::string_view case_name, GoldenKind kind);

// The golden file a check of `kind` compares against, if any (the others are
// fixed in the catalogue). golden_kiv_bless writes exactly these files and
// every scenario's exit-code file.
std::optional<GoldenKind> golden_kind(Check::Kind kind);

// Every golden file `scenario` reads, its exit code first.
std::vector<GoldenFile> golden_files(const std::filesystem::path& project_root, const Scenario& scenario);

// The exit code in "<case>.exitcode". Throws Failure when the file cannot be
// read or holds anything but one signed 32-bit decimal number.
int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name);

// The exact bytes of "<case>.stdout". Throws Failure when it cannot be read.
std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name);

// An exit-code file's text, parsed once: white space around it is dropped,
// then an optional sign and decimal digits that fit 32 bits give `code`.
// Anything else gives no code, and `error` says why for a person (see
// golden_exit_code for why the form is this strict).
struct ExitCodeText {
  std::optional<int32_t> code;
  std::string error;
};
ExitCodeText parse_exit_code(std::string_view text);

// What an exit-code file holds for `code`: the decimal number and a line
// break.
std::string exit_code_file_text(int32_t code);

// Puts `bytes` in `file`: written beside it and renamed into place, so a
// reader sees the old file or the new one, never half of either.
std::error_code replace_golden_file(const GoldenFile& file, std::string_view bytes);

}  // namespace golden
