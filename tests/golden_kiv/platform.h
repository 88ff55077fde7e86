// The few operating-system services the fixture and the golden store need
// beyond the runner; one file per platform implements them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace golden {

// The file-name extension of an executable ("" or ".exe").
extern const std::string_view kExecutableExtension;

// Creates a new directory below the system's temporary directory (TMPDIR is
// honoured), under a name no other caller gets, readable only by this user.
std::error_code make_private_temp_dir(std::filesystem::path& dir);

// The value of an environment variable as UTF-8 text; nothing when it is
// unset or not valid Unicode. Read afresh at every call.
std::optional<std::string> env_text(const char* name);

// The path as UTF-8 text; what cannot be represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path in the form a Command carries it: the native bytes on POSIX,
// UTF-8 on Windows.
std::string command_text(const std::filesystem::path& path);

// Reads a whole file into `bytes`, with the system's error on failure.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes);

}  // namespace golden
