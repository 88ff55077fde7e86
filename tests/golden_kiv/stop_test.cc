// A run of the built golden program stopped from outside leaves nothing
// behind: a signal ends its children and removes its homes at once, and the
// home of a run killed outright is removed by the next run, never a live
// run's.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform.h"
#include "test_support.h"

extern char** environ;

namespace golden {
namespace {

using namespace std::chrono_literals;

// A tool that never ends: it starts a child of its own, notes both process
// ids and its home in $HANG_LOG, and waits. With $HANG_CLOSE_OUTPUT set it
// first closes its output, so the run is past reading it and waits for the
// tool's end.
constexpr std::string_view kHangingTool = R"(#!/bin/bash
[ -n "$HANG_CLOSE_OUTPUT" ] && exec >&- 2>&-
sleep 300 &
echo "$$ $! $HOME" >> "$HANG_LOG"
wait
)";

struct Hung {
  pid_t tool;
  pid_t grandchild;
  std::filesystem::path home;
};

bool gone(pid_t pid) {
  // A zombie waits only for whoever inherited it to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t after_name = line.rfind(')');
  return after_name != std::string::npos && line.compare(after_name + 2, 1, "Z") == 0;
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class StopTest : public testing::Test {
 protected:
  StopTest()
      : dir_(isolated_home("/unused")),
        homes_(dir_.path() / "homes"),
        tool_(dir_.path() / "hang"),
        tmpdir_("TMPDIR", homes_.string()),
        kiv_binary_("KIV_BINARY", tool_.string()) {
    std::filesystem::create_directories(homes_);
    std::ofstream(tool_) << kHangingTool;
    std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
  }

  // Starts the golden program on one scenario, its tool hanging; returns
  // once the tool runs.
  pid_t start_hung_run(const std::string& name, Hung& hung, bool close_output = false) {
    const std::filesystem::path log = dir_.path() / (name + ".log");
    ScopedEnv log_env("HANG_LOG", log.string());
    ScopedEnv close_env("HANG_CLOSE_OUTPUT", close_output ? std::optional<std::string>("1") : std::nullopt);
    std::vector<std::string> args = {GOLDEN_KIV, "--gtest_filter=golden_kiv.golden_stop_all"};
    pid_t pid = spawn(args);
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(log);
      return static_cast<bool>(in >> hung.tool >> hung.grandchild >> hung.home);
    })) << name
        << ": the tool never started";
    return pid;
  }

  static pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // The wait status of `pid`, or -1 if it has not ended within the limit.
  static int wait_for(pid_t pid) {
    int status = -1;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return status;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(homes_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  IsolatedHome dir_;
  std::filesystem::path homes_, tool_;
  ScopedEnv tmpdir_, kiv_binary_;
};

// SIGINT or SIGTERM sent to the golden program alone, while its tool hangs
// (writing nothing, or with its output closed): it ends the tool with the
// tool's own child, removes the home, and ends as that signal ends a program.
TEST_F(StopTest, SignalEndsChildrenAndRemovesHomes) {
  const struct {
    int sig;
    bool close_output;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}};
  for (const auto& [sig, close_output] : cases) {
    Hung hung{};
    const pid_t run = start_hung_run("run" + std::to_string(sig) + (close_output ? "closed" : ""), hung, close_output);
    ASSERT_TRUE(std::filesystem::exists(hung.home));
    ASSERT_EQ(::kill(run, sig), 0);
    const int status = wait_for(run);
    ASSERT_NE(status, -1) << "the golden program did not end on signal " << sig;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_TRUE(eventually([&] { return gone(hung.tool) && gone(hung.grandchild); }, 5s))
        << "a child outlived the run stopped by signal " << sig;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "signal " << sig;
  }
}

// A run killed outright leaves its home; the next run removes it, and keeps
// the home of a run that is still alive.
TEST_F(StopTest, NextRunRemovesOnlyDeadRunsHomes) {
  Hung dead{}, live{};
  const pid_t killed = start_hung_run("dead", dead);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_NE(wait_for(killed), -1);
  ::kill(-dead.tool, SIGKILL);  // what CTest would end along with it
  ASSERT_TRUE(std::filesystem::exists(dead.home));

  const pid_t alive = start_hung_run("live", live);
  const int third = wait_for(spawn({GOLDEN_KIV, "--gtest_filter=none"}));
  EXPECT_TRUE(WIFEXITED(third) && WEXITSTATUS(third) == 0) << "wait status " << third;
  EXPECT_FALSE(std::filesystem::exists(dead.home));
  EXPECT_FALSE(std::filesystem::exists(home_marker(dead.home)));
  EXPECT_TRUE(std::filesystem::exists(live.home / ".claude" / "settings.json"));

  ASSERT_EQ(::kill(alive, SIGTERM), 0);
  ASSERT_NE(wait_for(alive), -1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace golden
