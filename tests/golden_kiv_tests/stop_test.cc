// A run of the built golden program stopped from outside says what it
// interrupted and leaves nothing behind: a signal ends its children and
// removes its homes at once, and the home and the processes of a run killed
// outright are ended by the next run, never a live run's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "os.h"
#include "proc/processes.h"
#include "proc/runner.h"
#include "scratch.h"
#include "test_support.h"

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

// The process of `pid` as /proc describes it, with its command line; ""
// when there is none.
std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Signals a process the test itself started and recorded, never anything
// else: an id of 0 or 1, or this process or its group, would reach CTest and
// whatever started it (kill(-0, ...) is kill(0, ...), the caller's group).
// The process must still run `expected` (a word of its command line).
::testing::AssertionResult signal_recorded(pid_t pid, int sig, bool group, std::string_view expected) {
  if (pid <= 1 || pid == ::getpid() || pid == ::getpgrp()) {
    return ::testing::AssertionFailure() << "refusing to signal recorded id " << pid;
  }
  if (command_line_of(pid).find(expected) == std::string::npos) {
    return ::testing::AssertionFailure() << "process " << pid << " does not run " << expected;
  }
  if (::kill(group ? -pid : pid, sig) != 0) return ::testing::AssertionFailure() << "kill failed for " << pid;
  return ::testing::AssertionSuccess();
}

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
      : homes_(dir_.path() / "homes"),
        tool_(dir_.path() / "hang"),
        tmpdir_("TMPDIR", homes_.string()),
        kiv_binary_("KIV_BINARY", tool_.string()) {
    std::filesystem::create_directories(homes_);
    std::ofstream(tool_) << kHangingTool;
    std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
  }

  // Starts the golden program on one scenario, its tool hanging, capturing
  // what it prints; returns once the tool runs.
  void start_hung_run(const std::string& name, proc::Child& run, Hung& hung, bool close_output = false) {
    const std::filesystem::path log = dir_.path() / (name + ".log");
    proc::ScopedEnv log_env("HANG_LOG", log.string());
    proc::ScopedEnv close_env("HANG_CLOSE_OUTPUT", close_output ? std::optional<std::string>("1") : std::nullopt);
    ASSERT_FALSE(run.start({GOLDEN_KIV, {"--gtest_filter=golden_kiv.golden_stop_all"}, {}}));
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(log);
      return static_cast<bool>(in >> hung.tool >> hung.grandchild >> hung.home);
    })) << name
        << ": the tool never started";
  }

  // Waits for the golden program's end (20 s at most, then it is killed).
  static proc::RunOutput wait_for(proc::Child& run) {
    const auto state = run.wait_until(proc::Clock::now() + 20s, false);
    EXPECT_EQ(state, proc::Child::State::kEnded) << "the golden program did not end";
    if (state != proc::Child::State::kEnded) (void)::kill(static_cast<pid_t>(run.pid()), SIGKILL);
    (void)run.wait_until(proc::Clock::time_point::max(), false);
    return run.output();
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(homes_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScratchDir dir_;
  std::filesystem::path homes_, tool_;
  proc::ScopedEnv tmpdir_, kiv_binary_;
};

// SIGINT or SIGTERM sent to the golden program alone, while its tool hangs
// (writing nothing, or with its output closed): it says which run it
// interrupted, ends the tool with the tool's own child, removes the home,
// and ends as that signal ends a program.
TEST_F(StopTest, SignalEndsChildrenAndRemovesHomes) {
  const struct {
    int sig;
    bool close_output;
    const char* name;
  } cases[] = {{SIGINT, false, "SIGINT"}, {SIGTERM, false, "SIGTERM"}, {SIGINT, true, "SIGINT"}};
  for (const auto& [sig, close_output, name] : cases) {
    Hung hung{};
    proc::Child run;
    start_hung_run(std::string(name) + (close_output ? "closed" : ""), run, hung, close_output);
    ASSERT_TRUE(std::filesystem::exists(hung.home));
    ASSERT_TRUE(signal_recorded(static_cast<pid_t>(run.pid()), sig, false, "golden_kiv"));
    const proc::RunOutput output = wait_for(run);
    EXPECT_TRUE(output.status.signal() && output.status.signal()->number == sig) << output.status;
    EXPECT_NE(output.stdout_.find("golden_kiv: interrupted by " + std::string(name) +
                                  ": golden_stop_all, the main run (pid " + std::to_string(hung.tool) + "), after "),
              std::string::npos)
        << output.stdout_;
    EXPECT_NE(output.stdout_.find("'" + tool_.string() + "' 'stop' '--all'\n  stdout so far (0 bytes): (empty)\n"),
              std::string::npos)
        << output.stdout_;
    EXPECT_TRUE(eventually([&] { return gone(hung.tool) && gone(hung.grandchild); }, 5s))
        << "a child outlived the run stopped by signal " << sig;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "signal " << sig;
  }
}

// A run killed outright leaves its home and its tool; the next run ends the
// tool with its child and removes the home, saying so, and a later run
// leaves that live run's home and tool alone.
TEST_F(StopTest, NextRunEndsOnlyDeadRunsLeftovers) {
  Hung dead{}, live{};
  proc::Child killed, alive;
  start_hung_run("dead", killed, dead);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(killed.pid()), SIGKILL, false, "golden_kiv"));
  (void)wait_for(killed);
  ASSERT_TRUE(std::filesystem::exists(dead.home));
  ASSERT_FALSE(gone(dead.tool));

  start_hung_run("live", alive, live);
  EXPECT_TRUE(eventually([&] { return gone(dead.tool) && gone(dead.grandchild); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(dead.home));
  EXPECT_FALSE(std::filesystem::exists(home_marker(dead.home)));

  proc::RunOutput third;
  ASSERT_FALSE(proc::run_command({GOLDEN_KIV, {"--gtest_list_tests"}, {}}, third));
  EXPECT_EQ(third.status, 0) << third.stderr_;
  EXPECT_EQ(third.stderr_, "");
  EXPECT_TRUE(std::filesystem::exists(live.home / ".claude" / "settings.json"));
  EXPECT_FALSE(gone(live.tool));
  EXPECT_FALSE(gone(live.grandchild));

  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(alive.pid()), SIGTERM, false, "golden_kiv"));
  const proc::RunOutput stopped = wait_for(alive);
  EXPECT_NE(stopped.stderr_.find("golden_kiv: ended 2 processes that a run killed outright left running (its home " +
                                 dead.home.string() + "): pids " + std::to_string(dead.tool) + ", " +
                                 std::to_string(dead.grandchild) + "\n"),
            std::string::npos)
      << stopped.stderr_;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The marker is the tool's to write too: a line it adds naming a process
// of no run, and a marker it makes huge, change nothing but what is said.
// The next run ends the dead run's tool and its child, leaves the named
// process alone, and starts as ever.
TEST_F(StopTest, ForgedMarkerEndsNothingElse) {
  Hung dead{};
  proc::Child killed, bystander;
  start_hung_run("dead", killed, dead);
  // This user's, in a group of its own, started after the run: only its
  // environment shows it is no child of the run.
  ASSERT_FALSE(bystander.start({RUNNER_HELPER, {"sleep", "120"}, {}}));
  const std::optional<proc::ProcessInfo> info = proc::process_info(bystander.pid());
  ASSERT_TRUE(info);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(killed.pid()), SIGKILL, false, "golden_kiv"));
  (void)wait_for(killed);
  const std::filesystem::path marker = home_marker(dead.home);
  std::ofstream(marker, std::ios::app) << "kill -9 -1\n" << info->pid << " " << info->start_time << "\n";
  std::filesystem::resize_file(marker, uintmax_t{64} << 30);

  proc::RunOutput next;
  ASSERT_FALSE(proc::run_command({GOLDEN_KIV, {"--gtest_list_tests"}, {}}, next));
  EXPECT_EQ(next.status, 0) << next.stderr_;
  EXPECT_TRUE(eventually([&] { return gone(dead.tool) && gone(dead.grandchild); }, 5s));
  EXPECT_FALSE(gone(static_cast<pid_t>(bystander.pid())));
  EXPECT_NE(next.stderr_.find("golden_kiv: left alone pid " + std::to_string(info->pid) + ", named in the marker " +
                              marker.string() + " but not started by its run with that home\n"),
            std::string::npos)
      << next.stderr_;
  EXPECT_NE(next.stderr_.find("golden_kiv: ignored 1 line that golden_kiv does not write, and all past the first "
                              "4096 bytes, in the marker " +
                              marker.string() + "\n"),
            std::string::npos)
      << next.stderr_;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The process state letter of `pid` ('S', 'T', ...), or 0 when it is gone.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  const size_t after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? '\0' : line[after_name + 2];
}

// Ctrl-Z stops the tool (its whole process group) with the program, and the
// program's continuing lets it go on.
TEST_F(StopTest, SuspendStopsTheToolWithTheProgram) {
  Hung hung{};
  proc::Child run;
  start_hung_run("suspended", run, hung);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(run.pid()), SIGTSTP, false, "golden_kiv"));
  EXPECT_TRUE(eventually([&] { return state_of(hung.tool) == 'T' && state_of(hung.grandchild) == 'T'; }, 10s))
      << "the tool runs on while the program is stopped: " << state_of(hung.tool) << state_of(hung.grandchild);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(run.pid()), SIGCONT, false, "golden_kiv"));
  EXPECT_TRUE(eventually([&] { return state_of(hung.tool) != 'T' && state_of(hung.grandchild) != 'T'; }, 10s))
      << "the tool stays stopped after the program went on";
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(run.pid()), SIGINT, false, "golden_kiv"));
  (void)wait_for(run);
  EXPECT_TRUE(eventually([&] { return gone(hung.tool) && gone(hung.grandchild); }, 5s));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A reader of the program's output that goes away is a stop: the tool is
// ended, the home removed, and the program ends as one whose reader went
// away (SIGPIPE), saying what it interrupted on standard error.
TEST_F(StopTest, LostReaderIsAStop) {
  const std::filesystem::path log = dir_.path() / "lost.log";
  proc::ScopedEnv log_env("HANG_LOG", log.string());
  proc::Child run;
  // The reader reads nothing, and goes once the tool runs.
  ASSERT_FALSE(run.start({"bash",
                          {"-c", "'" + std::string(GOLDEN_KIV) +
                                     "' --gtest_filter=*stop_all | (while [ ! -s \"$HANG_LOG\" ]; do sleep 0.05; done);"
                                     " sleep 30"},
                          {}}));
  Hung hung{};
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log);
    return static_cast<bool>(in >> hung.tool >> hung.grandchild >> hung.home);
  })) << "the tool never started";
  // Said at the latest with the first notice, 10 s after the tool's start.
  EXPECT_TRUE(eventually([&] { return gone(hung.tool) && gone(hung.grandchild); }, 30s))
      << "the tool outlived the program's reader";
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 10s)) << testing::PrintToString(leftovers());
  run.end();
}

// A stop works while the program is blocked writing to a reader that does
// not read: its report, repeated, fills the pipe, and SIGTERM still ends
// it. (SIGTERM, not SIGINT: bash starts a background command with SIGINT
// ignored.)
TEST_F(StopTest, StopWhileAWriteBlocks) {
  const std::filesystem::path fifo = dir_.path() / "fifo", pid_file = dir_.path() / "golden.pid";
  const std::filesystem::path loud = dir_.path() / "loud";
  std::ofstream(loud) << "#!/bin/sh\nseq 1 100 >&2\n";
  std::filesystem::permissions(loud, std::filesystem::perms::owner_all);
  proc::Child run;
  ASSERT_FALSE(run.start({"bash",
                          {"-c", "mkfifo '" + fifo.string() + "' || exit; (exec sleep 60 < '" + fifo.string() +
                                     "') & " + "KIV_BINARY='" + loud.string() + "' '" + std::string(GOLDEN_KIV) +
                                     "' --gtest_repeat=1000 --gtest_filter=*stop_nonexistent > '" + fifo.string() +
                                     "' & echo $! > '" + pid_file.string() + "'; wait"},
                          {}}));
  pid_t golden = 0;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> golden); }));
  // Blocked in a write to the full pipe.
  const auto blocked = [golden] {
    std::ifstream wchan("/proc/" + std::to_string(golden) + "/wchan");
    std::string where;
    return std::getline(wchan, where) && where.ends_with("pipe_write");
  };
  ASSERT_TRUE(eventually(blocked)) << "the program never blocked on its output";
  ASSERT_TRUE(signal_recorded(golden, SIGTERM, false, "golden_kiv"));
  EXPECT_TRUE(eventually([golden] { return gone(golden); }, 5s)) << "SIGTERM did not end a program blocked writing";
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 5s)) << testing::PrintToString(leftovers());
  run.end();
}

}  // namespace
}  // namespace golden
