// The floor under the golden suite: the least a program can do and still
// start the same processes. For each row of the golden program's own
// catalogue, in its order, it makes a private home holding the files the
// fixture puts in every home (home_files), starts the commands the fixture
// builds for the row (tool_command, pipeline_command: the same programs,
// arguments and environment), waits for each, and removes the home.
// Standard input reads end of file at once, output goes to /dev/null, and
// nothing is checked. Built from the fixture's own code, so the floor
// cannot drift from what the suite starts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(("suite_floor: " + what).c_str());
  std::exit(1);
}

// The inherited environment with the command's variables set on top, as
// the runner builds it.
std::vector<std::string> environment(const proc::Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void run(const proc::Command& command, const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = environment(command);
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const auto direct = [&](const fs::path& home, const std::vector<std::string_view>& args) {
    proc::Command command = golden::tool_command(home, root).command;
    for (std::string_view arg : args) command.arg(std::string(arg));
    run(command, &actions);
  };
  for (const golden::Scenario& scenario : golden::catalogue()) {
    std::string templ = (fs::temp_directory_path() / "suite_floor-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
    const fs::path home = templ;
    for (const golden::HomeFile& file : golden::home_files(root)) {
      fs::create_directories((home / file.relative).parent_path());
      std::ofstream out(home / file.relative, std::ios::binary);
      if (!(out << file.content) || !out.flush()) die(file.relative.string());
    }
    if (scenario.before) direct(home, scenario.before->args);
    if (!scenario.pipeline.empty()) {
      run(golden::pipeline_command(home, root, scenario.pipeline).command, &actions);
    } else {
      direct(home, scenario.args);
    }
    if (scenario.after) direct(home, scenario.after->args);
    fs::remove_all(home);
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
