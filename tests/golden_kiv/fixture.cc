#include "fixture.h"

#include <mutex>
#include <set>

#include "failure.h"
#include "platform.h"
#include "proc/command_line.h"
#include "proc/stop.h"
#include "proc/temp_dir.h"

namespace golden {
namespace {

// The homes that exist right now, so that a run stopped from outside can
// remove them. A home is removed under the lock, so the stop never races a
// scenario that is removing its own. Once the stop has begun, no new home is
// made: the thread that asks waits for the program's end.
class LiveHomes {
 public:
  void add(const std::filesystem::path& home) {
    std::unique_lock lock(mutex_);
    if (ending_) {
      lock.unlock();
      proc::wait_for_the_end();
    }
    homes_.insert(home);
  }
  void remove(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    if (homes_.erase(home) == 0) return;  // already removed by a stop
    remove_home(home);
  }
  void remove_all() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const std::filesystem::path& home : homes_) remove_home(home);
    homes_.clear();
  }

 private:
  // A failure to remove is ignored: there is nobody to tell.
  static void remove_home(const std::filesystem::path& home) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    // The marker goes after the home: a marker without its home is harmless.
    std::filesystem::remove(home_marker(home), ignored);
  }

  std::mutex mutex_;
  std::set<std::filesystem::path> homes_;
  bool ending_ = false;
};

// Never destroyed: a stop may come while the program exits.
LiveHomes& live_homes() {
  static auto* homes = new LiveHomes;
  return *homes;
}

// The five variables that point the tool at the home, in the order they are
// set on top of the inherited environment.
proc::Command with_tool_environment(std::string program, const IsolatedHome& home, const std::filesystem::path& tool) {
  proc::Command command;
  command.program = std::move(program);
  const std::string home_text = command_text(home.path());
  const std::string tool_text = forward_slashes(tool);
  command.env = {
      {"HOME", home_text}, {"USERPROFILE", home_text},    {"YEB_HOME", command_text(home.path() / ".yeb")},
      {"KIV", tool_text},  {"LIVE", tool_text + " live"},
  };
  return command;
}

}  // namespace

IsolatedHome::~IsolatedHome() {
  // The marker is unlinked while the lease still holds it.
  if (!path_.empty()) live_homes().remove(path_);
}

std::vector<HomeFile> home_files(const std::filesystem::path& project_root) {
  return {{std::filesystem::path(".claude") / "settings.json",
           settings_json(forward_slashes(default_tool_binary(project_root)))}};
}

IsolatedHome isolated_home(const std::filesystem::path& project_root) {
  std::filesystem::path dir;
  Lease lease;
  if (std::error_code ec = make_home_dir(dir, lease)) {
    const proc::TempBase base = proc::temp_base();
    throw Failure("failed to create the isolated home in " + path_text(base.path) + " (from " + base.origin +
                  "): " + ec.message());
  }
  live_homes().add(dir);
  IsolatedHome home(dir, std::move(lease));  // from here on the directory goes away on failure
  for (const HomeFile& file : home_files(project_root)) {
    const std::filesystem::path path = dir / file.relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Failure("failed to create " + path_text(path.parent_path()) + ": " + ec.message());
    if (std::error_code wec = write_file(path, file.content)) {
      throw Failure("failed to write " + path_text(path) + ": " + wec.message());
    }
  }
  return home;
}

void remove_all_homes() { live_homes().remove_all(); }

std::filesystem::path default_tool_binary(const std::filesystem::path& project_root) {
  std::filesystem::path binary = project_root / "target" / "debug" / "kiv";
  if (!kExecutableExtension.empty()) binary.replace_extension(kExecutableExtension);
  // The root may be written with '/' (CMake writes it so on every system).
  binary.make_preferred();
  return binary;
}

std::filesystem::path tool_binary(const std::filesystem::path& project_root) {
  if (std::optional<std::string> value = env_text("KIV_BINARY")) return {*value};
  return default_tool_binary(project_root);
}

bool tool_binary_from_env() { return env_text("KIV_BINARY").has_value(); }

std::vector<std::string> setup_notes(const std::filesystem::path& project_root) {
  std::vector<std::string> notes;
  const std::filesystem::path default_binary = default_tool_binary(project_root);
  if (tool_binary_from_env()) {
    const std::string value = *env_text("KIV_BINARY");
    notes.push_back("golden_kiv: the direct runs start " +
                    (value.empty() ? std::string("the empty path (KIV_BINARY is set to the empty text)")
                                   : value + ", from KIV_BINARY") +
                    "; the two delivery pipelines always run the default binary, " + path_text(default_binary));
  }
  const std::string prefix = "golden_kiv: every scenario will fail at its start: ";
  const proc::TempBase base = proc::temp_base();
  if (std::string problem = temp_dir_problem(base.path); !problem.empty()) {
    notes.push_back(prefix + "no home can be made in " + path_text(base.path) + " (from " + base.origin +
                    "): " + problem);
  }
  const std::filesystem::path binary = tool_binary(project_root);
  if (binary.empty()) {
    notes.emplace_back(
        "golden_kiv: the scenarios that start the tool directly will fail at their start: "
        "KIV_BINARY is set to the empty text");
  } else if (std::string problem = executable_problem(binary); !problem.empty()) {
    notes.push_back("golden_kiv: the scenarios that start the tool directly will fail at their start: " +
                    path_text(binary) + " " + problem +
                    (tool_binary_from_env() ? " (from KIV_BINARY)"
                                            : "; build it with `cmake --workflow --preset golden`, or point "
                                              "KIV_BINARY at a build"));
  }
  if (!proc::found_on_path("bash")) {
    notes.push_back("golden_kiv: the two delivery scenarios will fail at their start: no bash on PATH (" +
                    env_text("PATH").value_or("unset") + ")");
  }
  return notes;
}

std::string forward_slashes(const std::filesystem::path& path) {
  std::string text = path_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

proc::Command tool_command(const IsolatedHome& home, const std::filesystem::path& project_root) {
  const std::filesystem::path binary = tool_binary(project_root);
  return with_tool_environment(command_text(binary), home, binary);
}

proc::Command pipeline_command(const IsolatedHome& home, const std::filesystem::path& project_root,
                               std::string_view text) {
  const std::filesystem::path binary = default_tool_binary(project_root);
  proc::Command command = with_tool_environment("bash", home, binary);
  // The path is quoted: a blank in the project path would split it, and a
  // ';' or '$(' would run a command of its own.
  std::string script(text);
  const std::string tool = proc::bash_quote(forward_slashes(binary));
  for (size_t at = script.find("{tool}"); at != std::string::npos; at = script.find("{tool}", at + tool.size())) {
    script.replace(at, 6, tool);
  }
  command.args = {"-c", script};
  return command;
}

std::string settings_json(std::string_view tool) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (char c : tool) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (b < 0x20) {
      escaped += "\\u00";
      escaped += kHex[b >> 4];
      escaped += kHex[b & 0xF];
    } else {
      escaped += c;
    }
  }
  return R"({"env":{"KIV":")" + escaped + R"(","LIVE":")" + escaped + R"( live"},"hooks":{}})";
}

std::string shell_line(const proc::Command& command) {
  std::string line;
  for (const auto& [name, value] : command.env) line += name + "=" + proc::bash_quote(value) + " ";
  line += proc::bash_quote(command.program);
  for (const std::string& arg : command.args) line += " " + proc::bash_quote(arg);
  return line;
}

}  // namespace golden
