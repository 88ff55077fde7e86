// A run of the built golden program stopped from outside says what it
// interrupted and leaves nothing behind: a signal ends its children and
// removes its homes at once, and the home of a run killed outright is
// removed by the next run, never a live run's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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

// A tool that never ends: it starts a child of its own, in a session of
// its own (out of the tool's process group), notes both process ids and its
// home in $HANG_LOG, and waits. With $HANG_CLOSE_OUTPUT set it
// first closes its output, so the run is past reading it and waits for the
// tool's end.
constexpr std::string_view kHangingTool = R"(#!/bin/bash
[ -n "$HANG_CLOSE_OUTPUT" ] && exec >&- 2>&-
setsid sleep 300 &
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

// A program started as a shell starts a job: in a process group of its own
// within this session (the runner would give it a session of its own, whose
// group the system treats as orphaned, discarding Ctrl-Z's signal there).
// `in_child` runs in the child before the program starts: its
// redirections. Killed with its group when it goes.
class Job {
 public:
  Job(const std::vector<std::string>& argv, const std::function<void()>& in_child) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      in_child();
      // A session leader (a terminal's) leads its group already.
      if (::getsid(0) != ::getpid()) (void)::setpgid(0, 0);
      ::execv(args[0], args.data());
      std::_Exit(127);
    }
  }
  ~Job() {
    if (pid_ > 1 && !reaped_) {
      // The child itself too: it may not have made its group yet.
      (void)::kill(pid_, SIGKILL);
      (void)::kill(-pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t pid() const { return pid_; }
  // Its wait status once it has ended within `limit`; nothing otherwise.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        reaped_ = true;
        return wstatus;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Standard output and standard error to `path`, standard input from
// /dev/null; for a Job's child.
void output_to(const std::filesystem::path& path) {
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) std::_Exit(126);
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

  // Whether the tool of a run killed outright, and its child, ended with
  // it: what a run starts is owned until it ends, and the owner's death
  // ends it.
  static bool ended_with_its_run(const Hung& hung) {
    return eventually([&] { return gone(hung.tool) && gone(hung.grandchild); }, 5s);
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
    // Named with its sender, this test, which is no process of the run.
    EXPECT_NE(output.stdout_.find("golden_kiv: interrupted by " + std::string(name) + " from pid " +
                                  std::to_string(::getpid()) + ": golden_stop_all, the main run (pid " +
                                  std::to_string(hung.tool) + "), after "),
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

// A run killed outright leaves its home; the next run removes it, and a
// later run leaves that live run's home and tool alone. The dead run's
// processes are its shepherd's to end, not the sweep's: the test ends them.
TEST_F(StopTest, NextRunRemovesOnlyDeadRunsHome) {
  Hung dead{}, live{};
  proc::Child killed, alive;
  start_hung_run("dead", killed, dead);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(killed.pid()), SIGKILL, false, "golden_kiv"));
  (void)wait_for(killed);
  ASSERT_TRUE(std::filesystem::exists(dead.home));
  EXPECT_TRUE(ended_with_its_run(dead)) << "the tool of a run killed outright outlived it";

  start_hung_run("live", alive, live);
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
  (void)wait_for(alive);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The marker is the tool's to write too: lines it adds, and a marker it
// makes huge, change nothing but what is said. The next run removes the
// dead run's home and starts as ever.
TEST_F(StopTest, ForgedMarkerChangesOnlyWhatIsSaid) {
  Hung dead{};
  proc::Child killed;
  start_hung_run("dead", killed, dead);
  ASSERT_TRUE(signal_recorded(static_cast<pid_t>(killed.pid()), SIGKILL, false, "golden_kiv"));
  (void)wait_for(killed);
  EXPECT_TRUE(ended_with_its_run(dead)) << "the tool of a run killed outright outlived it";
  const std::filesystem::path marker = home_marker(dead.home);
  std::ofstream(marker, std::ios::app) << "kill -9 -1\n" << ::getpid() << " 1\n";
  std::filesystem::resize_file(marker, uintmax_t{64} << 30);

  proc::RunOutput next;
  ASSERT_FALSE(proc::run_command({GOLDEN_KIV, {"--gtest_list_tests"}, {}}, next));
  EXPECT_EQ(next.status, 0) << next.stderr_;
  EXPECT_NE(next.stderr_.find("golden_kiv: ignored 2 lines that golden_kiv does not write, and all past the first "
                              "4096 bytes, in the marker " +
                              marker.string() + "\n"),
            std::string::npos)
      << next.stderr_;
  EXPECT_FALSE(std::filesystem::exists(dead.home));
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
  const std::filesystem::path log = dir_.path() / "suspended.log";
  proc::ScopedEnv log_env("HANG_LOG", log.string());
  Job golden({GOLDEN_KIV, "--gtest_filter=golden_kiv.golden_stop_all"},
             [&] { output_to(dir_.path() / "suspended.out"); });
  Hung hung{};
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log);
    return static_cast<bool>(in >> hung.tool >> hung.grandchild >> hung.home);
  })) << "the tool never started";
  ASSERT_TRUE(signal_recorded(golden.pid(), SIGTSTP, false, "golden_kiv"));
  EXPECT_TRUE(eventually([&] { return state_of(hung.tool) == 'T' && state_of(hung.grandchild) == 'T'; }, 10s))
      << "the tool runs on while the program is stopped: " << state_of(hung.tool) << state_of(hung.grandchild);
  EXPECT_TRUE(eventually([&] { return state_of(golden.pid()) == 'T'; }, 10s)) << "the program did not stop";
  ASSERT_TRUE(signal_recorded(golden.pid(), SIGCONT, false, "golden_kiv"));
  EXPECT_TRUE(eventually([&] { return state_of(hung.tool) != 'T' && state_of(hung.grandchild) != 'T'; }, 10s))
      << "the tool stays stopped after the program went on";
  ASSERT_TRUE(signal_recorded(golden.pid(), SIGINT, false, "golden_kiv"));
  EXPECT_TRUE(golden.wait(20s)) << "SIGINT did not end the program";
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
// not read, whatever it is writing: a failure's report, or GoogleTest's own
// lines for scenarios that pass, repeated until they fill the pipe. SIGTERM
// still ends it, its tool goes and its homes are removed. (SIGTERM, not
// SIGINT: bash starts a background command with SIGINT ignored.)
TEST_F(StopTest, StopWhileAWriteBlocks) {
  const struct {
    const char* what;
    const char* tool;
    const char* filter;
  } cases[] = {
      {"a failure's report", "#!/bin/sh\nseq 1 100 >&2\n", "--gtest_filter=*stop_nonexistent"},
      {"lines of scenarios that pass", "#!/bin/sh\nexit 0\n", "--gtest_filter=*stop_all"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path fifo = dir_.path() / "fifo", tool = dir_.path() / "blocked_tool";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(tool) << c.tool;
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    proc::ScopedEnv tool_env("KIV_BINARY", tool.string());
    // A reader that holds the pipe open and never reads.
    Job reader({"/bin/sleep", "60"}, [&] {
      const int in = ::open(fifo.c_str(), O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0) std::_Exit(126);
    });
    Job golden({GOLDEN_KIV, "--gtest_repeat=100000", c.filter}, [&] {
      const int out = ::open(fifo.c_str(), O_WRONLY);
      if (out < 0 || ::dup2(out, 1) < 0) std::_Exit(126);
    });
    // Blocked, waiting for the pipe to take more.
    const auto blocked = [&] {
      std::ifstream wchan("/proc/" + std::to_string(golden.pid()) + "/wchan");
      std::string where;
      return std::getline(wchan, where) && (where.find("poll") != std::string::npos || where == "pipe_write");
    };
    const auto full = [&] {
      int queued = 0;
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      // Not 64 KiB: a write that does not fit the last page starts another.
      const bool is_full = fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= 32768;
      if (fd >= 0) ::close(fd);
      return is_full;
    };
    ASSERT_TRUE(eventually([&] { return full() && blocked(); })) << c.what << ": the program never blocked";
    ASSERT_TRUE(signal_recorded(golden.pid(), SIGTERM, false, "golden_kiv"));
    const std::optional<int> status = golden.wait(5s);
    ASSERT_TRUE(status) << c.what << ": SIGTERM did not end a program blocked writing";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << c.what << ": " << *status;
    EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 5s)) << testing::PrintToString(leftovers());
  }
}

// A stop is heard while the program removes a home the tool filled, after
// a scenario that passed, and while the next run sweeps that home at its
// start: each time the program ends within a few seconds, says what it left,
// and the run stopped in its sweep starts no scenario. The home goes in the
// end, with the sweep of a run left to finish.
TEST_F(StopTest, StopWhileRemovingAHomeOrSweeping) {
  // 300,000 files, which take seconds to remove; then the scenario passes.
  const std::filesystem::path deep = dir_.path() / "filling_tool";
  std::ofstream(deep) << "#!/bin/bash\nmkdir \"$HOME/w\" && cd \"$HOME/w\" || exit 9\n"
                         "seq 300000 | sed s/^/f/ | xargs touch\necho built > \"$DEEP_LOG\"\n";
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
  proc::ScopedEnv tool_env("KIV_BINARY", deep.string());
  const std::filesystem::path built = dir_.path() / "deep.log", out = dir_.path() / "removing.out";
  proc::ScopedEnv log_env("DEEP_LOG", built.string());
  Job removing({GOLDEN_KIV, "--gtest_filter=*stop_all"}, [&] { output_to(out); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(built); }, 60s)) << "the tool never built its tree";
  const auto said = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The tool has ended; the scenario's checks take a moment, then the
  // removal seconds.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(signal_recorded(removing.pid(), SIGTERM, false, "golden_kiv"));
  std::optional<int> status = removing.wait(5s);
  ASSERT_TRUE(status) << "SIGTERM did not end a program removing a home";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_NE(said(out).find("was stopped; the rest is left for the next run"), std::string::npos) << said(out);
  ASSERT_FALSE(leftovers().empty()) << "the home went at once; nothing was left to stop";

  const std::filesystem::path swept = dir_.path() / "sweeping.out";
  Job sweeping({GOLDEN_KIV, "--gtest_filter=*stop_all"}, [&] { output_to(swept); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(signal_recorded(sweeping.pid(), SIGTERM, false, "golden_kiv"));
  status = sweeping.wait(5s);
  ASSERT_TRUE(status) << "SIGTERM did not end a program sweeping a home";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(said(swept).find("[ RUN"), std::string::npos) << "a scenario started after the stop:\n" << said(swept);

  proc::RunOutput last;
  ASSERT_FALSE(proc::run_command({GOLDEN_KIV, {"--gtest_list_tests"}, {}}, last));
  EXPECT_EQ(last.status, 0) << last.stderr_;
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << last.stderr_;
}

// The tool cannot take the terminal from the program that runs it: it has
// none (a session of its own), so Ctrl-C typed on the program's terminal
// still reaches the program, which stops. The tool here tries what a
// hostile one would, at every run of a scenario repeated without end.
TEST_F(StopTest, ToolCannotTakeTheTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  const std::string terminal = ::ptsname(master);
  const std::filesystem::path log = dir_.path() / "terminal.log", tool = dir_.path() / "taker";
  std::ofstream(tool) << "#!/bin/sh\nexec '" << RUNNER_HELPER << "' take-terminal '" << log.string() << "'\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  proc::ScopedEnv tool_env("KIV_BINARY", tool.string());
  // The program as a terminal's session runs it: a session leader with the
  // terminal as its controlling one, and its group in the foreground.
  Job golden({GOLDEN_KIV, "--gtest_repeat=-1", "--gtest_filter=*stop_all"}, [&] {
    (void)::setsid();
    const int slave = ::open(terminal.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) std::_Exit(126);
    for (int fd = 0; fd < 3; ++fd) (void)::dup2(slave, fd);
  });
  // What the program writes is read and dropped, so it never blocks.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[4096];
    while (!done) {
      pollfd readable = {master, POLLIN, 0};
      if (::poll(&readable, 1, 50) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
    }
  });
  const auto tries = [&] {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all;
  };
  EXPECT_TRUE(eventually([&] {
    const std::string said = tries();
    return std::count(said.begin(), said.end(), '\n') >= 3;
  })) << "the tool never ran";
  EXPECT_EQ(tries().find("took"), std::string::npos) << tries();
  // Ctrl-C, as typed.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  const std::optional<int> status = golden.wait(5s);
  done = true;
  drain.join();
  ::close(master);
  ASSERT_TRUE(status) << "Ctrl-C did not stop the program; the tool said: " << tries();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 5s)) << testing::PrintToString(leftovers());
}

// golden_kiv_bless --review hears a stop while it waits for an answer:
// each of SIGINT, SIGTERM, SIGHUP and SIGQUIT ends it within a second,
// named as bless, and an answer that comes with the stop is never taken
// (the golden file stays as it was). The case differs because the tool
// exits with 5; the real golden file is put back whatever happens.
TEST_F(StopTest, StopAtBlessPromptEndsItAndTakesNoAnswer) {
  const std::filesystem::path golden_file =
      std::filesystem::path(KIV_PROJECT_ROOT) / "tests/golden/kiv/stop_all.exitcode";
  const std::string kept = [&] {
    std::ifstream in(golden_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  struct PutBack {
    const std::filesystem::path& path;
    const std::string& bytes;
    ~PutBack() { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  } put_back{golden_file, kept};
  const std::filesystem::path tool = dir_.path() / "five";
  std::ofstream(tool) << "#!/bin/sh\nexit 5\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  proc::ScopedEnv tool_env("KIV_BINARY", tool.string());
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    const std::filesystem::path out = dir_.path() / ("bless" + std::to_string(sig) + ".out");
    Job bless({GOLDEN_KIV_BLESS, "--review", "stop_all"}, [&] {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || ::dup2(answers[0], 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) std::_Exit(126);
      ::close(answers[1]);
    });
    ::close(answers[0]);
    const auto said = [&] {
      std::ifstream in(out);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(eventually([&] { return said().find("[q]uit: ") != std::string::npos; })) << said();
    ASSERT_TRUE(signal_recorded(bless.pid(), sig, false, "golden_kiv_bless"));
    // Sent after the signal, which is pending by now: it must stay unread.
    // Bless may be gone already: the write then fails (EPIPE), and must not
    // end this test by SIGPIPE.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    (void)!::write(answers[1], "a\n", 2);
    (void)std::signal(SIGPIPE, old_pipe);
    // The promise is a second; a loaded machine gets three before this fails.
    const std::optional<int> status = bless.wait(3s);
    ::close(answers[1]);
    ASSERT_TRUE(status) << "signal " << sig << " did not end bless at its prompt: " << said();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    EXPECT_NE(said().find("[q]uit: \ngolden_kiv_bless: stopped by SIG"), std::string::npos) << said();
    std::ifstream now(golden_file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), kept)
        << "an answer sent with signal " << sig << " was taken";
  }
}

// A stop that a process of the run sends (a tool that signals the program
// that runs it, or `pkill -f kiv`, which matches golden_kiv too) is still a
// stop, named with the sender's pid as the tool's own. The tool's parent is
// the run's shepherd, whose parent is the program.
TEST_F(StopTest, StopSentByTheToolIsNamedAsItsOwn) {
  const std::filesystem::path tool = dir_.path() / "signaller", log = dir_.path() / "signaller.log";
  std::ofstream(tool) << "#!/bin/bash\necho $$ > '" << log.string()
                      << "'\nread -r _ _ _ program _ < /proc/$PPID/stat\nkill -TERM \"$program\"\nsleep 30\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  proc::ScopedEnv tool_env("KIV_BINARY", tool.string());
  proc::Child run;
  ASSERT_FALSE(run.start({GOLDEN_KIV, {"--gtest_filter=golden_kiv.golden_stop_all"}, {}}));
  const proc::RunOutput output = wait_for(run);
  EXPECT_TRUE(output.status.signal() && output.status.signal()->number == SIGTERM) << output.status;
  std::ifstream in(log);
  long sender = 0;
  ASSERT_TRUE(in >> sender) << "the tool never ran";
  EXPECT_NE(output.stdout_.find("golden_kiv: interrupted by SIGTERM from pid " + std::to_string(sender) +
                                ", the tool itself (golden_stop_all, the main run): golden_stop_all, the main run"),
            std::string::npos)
      << output.stdout_;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace golden
