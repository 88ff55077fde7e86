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

// For the details of a failure over the golden file `path` of `case_name`:
// the file, relative to the project root, and the command that writes the
// tool's value into it.
std::string how_to_accept(const std::filesystem::path& project_root, const std::filesystem::path& path,
                          std::string_view case_name);

// The exit code in "<case>.exitcode". Throws Failure when the file cannot be
// read or holds anything but one signed 32-bit decimal number.
int32_t golden_exit_code(const std::filesystem::path& project_root, std::string_view case_name);

// The exact bytes of "<case>.stdout". Throws Failure when it cannot be read.
std::string golden_stdout(const std::filesystem::path& project_root, std::string_view case_name);

// The exit code an exit-code file's text holds: white space around it is
// dropped, then an optional sign and decimal digits that fit 32 bits.
// Nothing when it holds anything else (see golden_exit_code for why).
std::optional<int32_t> read_exit_code(std::string_view text);

// Why `text` holds no exit code, for a person; "" when it holds one.
std::string exit_code_error(std::string_view text);

}  // namespace golden
