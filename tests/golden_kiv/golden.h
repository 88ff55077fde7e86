// The golden store: expected exit codes and standard output, kept as files
// under tests/golden/kiv and read afresh at every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace golden {

std::filesystem::path golden_dir(const std::filesystem::path& project_root);

// The exit code in "<case>.exitcode". Throws Failure when the file cannot be
// read or holds anything but one signed 32-bit decimal number.
int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name);

// The exact bytes of "<case>.stdout". Throws Failure when it cannot be read.
std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name);

// Parses the text of an exit-code file: white space around it is dropped,
// then an optional sign and decimal digits that fit 32 bits. On failure
// returns nothing and says why in `*error`.
std::optional<int32_t> parse_exit_code(std::string_view text, std::string* error);

}  // namespace golden
