// The tool fixture: a private, disposable home per scenario, where the tool's
// binary is, and the commands that start it with an environment confined to
// that home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runner.h"

namespace golden {

// Owns a fresh temporary directory and removes it, with everything in it,
// when released: at the end of a scenario and equally when it fails.
class IsolatedHome {
 public:
  explicit IsolatedHome(std::filesystem::path path) : path_(std::move(path)) {}
  IsolatedHome(IsolatedHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IsolatedHome& operator=(IsolatedHome&&) = delete;
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  ~IsolatedHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new home holding the host settings file .claude/settings.json, which
// names the default tool binary. Throws Failure with the system's error.
IsolatedHome isolated_home(const std::filesystem::path& project_root);

// target/debug/kiv under the project root, with the platform's executable
// extension.
std::filesystem::path default_tool_binary(const std::filesystem::path& project_root);

// KIV_BINARY when set to valid text (even the empty text), else the default.
std::filesystem::path tool_binary(const std::filesystem::path& project_root);

// The path as text with every backslash turned into "/".
std::string forward_slashes(const std::filesystem::path& path);

// A command that starts tool_binary() with no arguments yet.
Command tool_command(const IsolatedHome& home, const std::filesystem::path& project_root);

// A command that runs `bash -c text`, its environment naming the default
// binary. `{tool}` in `text` stands for that binary, quoted for bash.
Command pipeline_command(const IsolatedHome& home, const std::filesystem::path& project_root, std::string_view text);

// The host settings text for a tool path, with the path escaped as a JSON
// string (a path free of '"', '\' and control characters goes in unchanged).
std::string settings_json(std::string_view tool);

// `text` as one bash word: in single quotes, a quote written as '\''.
std::string bash_quote(std::string_view text);

// The command as a line a person can paste into bash: the variables it sets,
// then the program and its arguments, each quoted.
std::string shell_line(const Command& command);

}  // namespace golden
