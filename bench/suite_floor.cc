// The floor under the golden suite: the least a program can do and still
// start the same processes. For each row of the golden program's own
// catalogue, in its order, it makes a private home holding the same
// .claude/settings.json,
// starts the same programs with the same arguments and the same environment
// (the inherited one plus HOME, USERPROFILE, YEB_HOME, KIV and LIVE), waits
// for each, and removes the home. Standard input reads end of file at once,
// output goes to /dev/null, and nothing is checked.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(("suite_floor: " + what).c_str());
  std::exit(1);
}

std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string bash_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> environment(const fs::path& home, const std::string& tool) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", home.string()}, {"USERPROFILE", home.string()}, {"YEB_HOME", (home / ".yeb").string()},
      {"KIV", tool},           {"LIVE", tool + " live"},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : set) overridden = overridden || key == name;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void run(std::vector<std::string> argv, std::vector<std::string> env, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid_t pid;
  if (int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data())) {
    errno = rc;
    die("cannot start " + argv[0]);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
}

}  // namespace

int main() {
  const fs::path root = KIV_PROJECT_ROOT;
  const std::string default_tool = (root / "target" / "debug" / "kiv").string();
  const char* override = std::getenv("KIV_BINARY");
  const std::string direct_tool = override != nullptr ? override : default_tool;
  const std::string settings = R"({"env":{"KIV":")" + json_escaped(default_tool) + R"(","LIVE":")" +
                               json_escaped(default_tool) + R"( live"},"hooks":{}})";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const auto direct = [&](const fs::path& home, const std::vector<std::string_view>& args) {
    std::vector<std::string> argv = {direct_tool};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv, environment(home, direct_tool), &actions);
  };
  for (const golden::Scenario& scenario : golden::catalogue()) {
    std::string templ = (fs::temp_directory_path() / "suite_floor-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
    const fs::path home = templ;
    fs::create_directory(home / ".claude");
    FILE* f = std::fopen((home / ".claude" / "settings.json").c_str(), "wb");
    if (f == nullptr) die("settings.json");
    const bool written = std::fwrite(settings.data(), 1, settings.size(), f) == settings.size();
    if (std::fclose(f) != 0 || !written) die("settings.json");

    if (scenario.before) direct(home, scenario.before->args);
    if (!scenario.pipeline.empty()) {
      std::string script(scenario.pipeline);
      script.replace(script.find("{tool}"), 6, bash_quoted(default_tool));
      run({"bash", "-c", script}, environment(home, default_tool), &actions);
    } else {
      direct(home, scenario.args);
    }
    if (scenario.after) direct(home, scenario.after->args);
    fs::remove_all(home);
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
