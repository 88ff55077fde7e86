// The tool fixture: a private, disposable home per scenario, where the tool's
// binary is, and the commands that start it with an environment confined to
// that home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os.h"
#include "proc/runner.h"
#include "supervisor.h"

namespace golden {

// Owns a fresh temporary directory and removes it, with everything in it,
// when released: at the end of a scenario and equally when it fails. While
// it exists, its liveness marker (see make_home_dir) is held, so a later run
// can tell it from the home of a run that was killed outright.
class IsolatedHome {
 public:
  IsolatedHome(IsolatedHome&& other) noexcept
      : owner_(other.owner_), path_(std::exchange(other.path_, {})), lease_(std::move(other.lease_)) {}
  IsolatedHome& operator=(IsolatedHome&&) = delete;
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  ~IsolatedHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend IsolatedHome isolated_home(const std::filesystem::path& project_root, Supervisor& owner);
  IsolatedHome(Supervisor& owner, std::filesystem::path path, Lease lease)
      : owner_(owner), path_(std::move(path)), lease_(std::move(lease)) {}

  Supervisor& owner_;  // knows the home while it exists, for a stop
  std::filesystem::path path_;
  Lease lease_;
};

// A file every new home holds, by its path relative to the home.
struct HomeFile {
  std::filesystem::path relative;
  std::string content;
};

// What a new home holds: the host settings file .claude/settings.json,
// which names the default tool binary. isolated_home() builds the home from
// this, and a failure report prints it as the shell lines that rebuild it.
std::vector<HomeFile> home_files(const std::filesystem::path& project_root);

// A new home holding home_files(), known to `owner` while it exists.
// Throws Failure with the system's error.
IsolatedHome isolated_home(const std::filesystem::path& project_root, Supervisor& owner);

// target/debug/kiv under the project root, with the platform's executable
// extension.
std::filesystem::path default_tool_binary(const std::filesystem::path& project_root);

// KIV_BINARY when set to valid text (even the empty text), else the default.
std::filesystem::path tool_binary(const std::filesystem::path& project_root);

// Lines to print once before the scenarios run: which binary the direct runs
// use when KIV_BINARY is set (the pipelines always run the default one), and
// each problem that would fail every scenario the same way at its start (no
// usable temporary directory, a tool binary that cannot start, no bash),
// found as the starts will find them. Each begins with `program` and ": ".
// `*fatal` (when given) tells whether the runs that start the tool directly
// cannot start at all.
std::vector<std::string> setup_notes(const std::filesystem::path& project_root, std::string_view program,
                                     bool* fatal = nullptr);

// The path as the tool is told it (KIV, LIVE, the settings file, the
// pipelines): text with every backslash turned into "/".
std::string forward_slashes(const std::filesystem::path& path);

// A command to run in a home, with where its program comes from, decided
// when it is made: the report says it, and never reads the environment
// again to find out.
struct ToolCommand {
  proc::Command command;
  std::string origin;  // "/x/kiv, from KIV_BINARY", ...
  std::string mend;    // how to mend it when the program cannot start, or ""
  // Its status is bash's for a pipeline: 128 + n says that the pipeline's
  // last command was killed by signal n.
  bool shell_status = false;
};

// A command that starts tool_binary() with no arguments yet, in `home`.
ToolCommand tool_command(const std::filesystem::path& home, const std::filesystem::path& project_root);

// A command that runs `bash -c text`, its environment naming the default
// binary. `{tool}` in `text` stands for that binary, quoted for bash.
ToolCommand pipeline_command(const std::filesystem::path& home, const std::filesystem::path& project_root,
                             std::string_view text);

// The host settings text for a tool path, with the path escaped as a JSON
// string (a path free of '"', '\' and control characters goes in unchanged).
std::string settings_json(std::string_view tool);

}  // namespace golden
