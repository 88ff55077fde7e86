// Files, the environment and the standard streams as the golden program
// reads and writes them; one file per platform implements them. Each
// returns the system's error as a std::error_code, which its caller turns
// into a Failure (or a line it prints) at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proc/output.h"

namespace golden {

// The file-name extension of an executable ("" or ".exe").
extern const std::string_view kExecutableExtension;

// An environment variable as the program reads it.
struct EnvValue {
  enum Kind { kUnset, kText, kNotText } kind = kUnset;
  std::string text;  // for kText: the value, as UTF-8
};
// Read afresh at every call.
EnvValue env_value(const char* name);

// The value as UTF-8 text; nothing when it is unset or not valid Unicode.
std::optional<std::string> env_text(const char* name);

// The path for a person (messages, reports): UTF-8 text, what cannot be
// represented as U+FFFD, and escaped as every byte the program shows is
// (see escaped() in text.h).
std::string path_text(const std::filesystem::path& path);

// The path as UTF-8 text for data the tool reads (its environment, the
// settings file): what cannot be represented becomes U+FFFD, nothing is
// escaped.
std::string path_utf8(const std::filesystem::path& path);

// The path for the system, as a Command carries it to a child: the native
// bytes on POSIX (nothing lost), UTF-8 on Windows.
std::string command_text(const std::filesystem::path& path);

// Reads a whole file into `bytes`, with the system's error on failure.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes);

// Creates or replaces a file with `bytes`, with the system's error on
// failure.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// From now on what the C library writes to standard output and standard
// error (GoogleTest's report, our own printf) goes to `write` (the
// Supervisor's, so that a reader that does not read can never hold the
// program past a stop). `write` must live to the program's end. Returns
// whether standard output was a terminal, which the library can no longer
// tell by itself. Windows: changes nothing, and says false.
using StreamWriter = std::function<void(proc::Output, std::string_view)>;
bool route_standard_streams(const StreamWriter& write);

}  // namespace golden
