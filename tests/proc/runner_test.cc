#include "proc/runner.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace proc {
namespace {

Command helper(std::vector<std::string> args) {
  Command command;
  command.program = RUNNER_HELPER;
  command.args = std::move(args);
  return command;
}

RunOutput run_ok(const Command& command) {
  RunOutput output;
  std::error_code ec = run_command(command, output);
  EXPECT_FALSE(ec) << ec.message();
  return output;
}

bool is_pattern(const std::string& bytes, size_t size) {
  if (bytes.size() != size) return false;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<char>('a' + (i * 7 + i / 65536) % 26)) return false;
  }
  return true;
}

// Exit codes come back as they are; a child killed by a signal has none,
// and the signal is kept apart from it, never folded into a code: it equals
// no code, not even -1.
TEST(RunnerTest, ReportsExitStatus) {
  const struct {
    std::vector<std::string> args;
    int32_t code;
    std::string value_text, text;
    bool signalled = false;
  } cases[] = {
      {{"exit", "0"}, 0, "0", "exit code 0"},
      {{"exit", "1"}, 1, "1", "exit code 1"},
      {{"exit", "2"}, 2, "2", "exit code 2"},
      {{"exit", "255"}, 255, "255", "exit code 255"},
#ifndef _WIN32
      // Windows has no signals to end a process with.
      {{"signal"}, -1, "-1 (killed by signal 9, SIGKILL)", "-1 (killed by signal 9, SIGKILL)", true},
#endif
  };
  for (const auto& c : cases) {
    RunOutput output = run_ok(helper(c.args));
    EXPECT_EQ(output.status.code(), c.code) << c.args[0];
    EXPECT_EQ(output.status == c.code, !c.signalled) << c.args[0];
    EXPECT_EQ(output.status.signal().has_value(), c.signalled) << c.args[0];
    EXPECT_EQ(output.status.value_text(), c.value_text);
    EXPECT_EQ(output.status.text(), c.text);
    std::ostringstream streamed;
    streamed << output.status;
    EXPECT_EQ(streamed.str(), c.value_text);
  }
}

// The texts of statuses no helper run gives: a core dump, a signal the
// system has no name for (POSIX), an NTSTATUS code (Windows).
TEST(RunnerTest, StatusTexts) {
  const struct {
    ExitStatus status;
    std::string value_text, text;
  } cases[] = {
      {ExitStatus::exited(3), "3", "exit code 3"},
#ifdef _WIN32
      {ExitStatus(), "-1 (0xFFFFFFFF)", "exit code -1 (0xFFFFFFFF)"},
      {ExitStatus::exited(static_cast<int32_t>(0xC0000005)), "-1073741819 (0xC0000005)",
       "exit code -1073741819 (0xC0000005)"},
#else
      {ExitStatus(), "-1", "exit code -1"},
      {ExitStatus::killed({11, true}), "-1 (killed by signal 11, SIGSEGV, core dumped)",
       "-1 (killed by signal 11, SIGSEGV, core dumped)"},
      {ExitStatus::killed({15, false}), "-1 (killed by signal 15, SIGTERM)", "-1 (killed by signal 15, SIGTERM)"},
      {ExitStatus::killed({SIGRTMIN + 1, false}), "-1 (killed by signal " + std::to_string(SIGRTMIN + 1) + ")",
       "-1 (killed by signal " + std::to_string(SIGRTMIN + 1) + ")"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.value_text(), c.value_text);
    EXPECT_EQ(c.status.text(), c.text);
  }
  EXPECT_FALSE(ExitStatus::killed({9, false}) == -1);
  EXPECT_TRUE(ExitStatus::exited(-1) == -1);
}

// Both streams fill their pipes many times over at once; neither stalls the
// child and every byte arrives in order on its own stream.
TEST(RunnerTest, DrainsLargeOutputOnBothStreams) {
  constexpr size_t kSize = size_t{64} << 20;
  RunOutput output = run_ok(helper({"write", "both", std::to_string(kSize), "exit", "7"}));
  EXPECT_EQ(output.status, 7);
  EXPECT_EQ(output.stdout_overflow.dropped, 0u);
  EXPECT_TRUE(is_pattern(output.stdout_, kSize)) << output.stdout_.size();
  EXPECT_TRUE(is_pattern(output.stderr_, kSize)) << output.stderr_.size();
}

// Outputs that end just before, at and just after the points where the
// runner makes more room (after 64 KiB, 128 KiB and 256 KiB, then every
// 2 MiB, and whenever less than 1 MiB is left) arrive whole and in order.
TEST(RunnerTest, KeepsEveryByteAcrossBufferBoundaries) {
  constexpr size_t kFirst = size_t{64} << 10;
  constexpr size_t kLarge = size_t{256} << 10;
  constexpr size_t kStep = size_t{2} << 20;
  std::vector<size_t> sizes = {0, 1};
  for (size_t edge : {kFirst, 2 * kFirst, kLarge, kLarge + kStep / 2, kLarge + kStep, kLarge + 3 * kStep}) {
    sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
  }
  for (size_t size : sizes) {
    RunOutput output = run_ok(helper({"write", "err", std::to_string(size)}));
    EXPECT_TRUE(is_pattern(output.stderr_, size)) << size << " bytes written, " << output.stderr_.size() << " read";
    EXPECT_EQ(output.stdout_, "") << size;
  }
}

// The child reads end of input at once: it is never left waiting for a
// writer that does not exist.
TEST(RunnerTest, StandardInputIsAtEndOfFile) {
  RunOutput output = run_ok(helper({"stdin"}));
  EXPECT_EQ(output.stdout_, "0\n");
  EXPECT_EQ(output.stderr_, "");
}

// A program that cannot be started is an error with the system's text, not
// a child that exits with 127.
TEST(RunnerTest, FailedStartIsAnError) {
  for (const std::string program : {"/nonexistent/kiv", "no-such-program-anywhere", ""}) {
    Command command;
    command.program = program;
    RunOutput output;
    std::error_code ec = run_command(command, output);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << "'" << program << "': " << ec.message();
  }
#ifdef _WIN32
  // A file that is no program at all, however it is named.
  const std::filesystem::path not_a_program = std::filesystem::temp_directory_path() / "golden_runner_test-not.exe";
  std::ofstream(not_a_program) << "not a program\n";
  Command not_executable;
  not_executable.program = not_a_program.string();
  RunOutput output;
  std::error_code ec = run_command(not_executable, output);
  EXPECT_TRUE(ec) << "started " << not_executable.program;
  EXPECT_NE(ec.message(), "") << ec.value();
  std::filesystem::remove(not_a_program);
#else
  // A file without execute permission.
  char path[] = "/tmp/golden_runner_test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Command not_executable;
  not_executable.program = path;
  RunOutput output;
  EXPECT_EQ(run_command(not_executable, output), std::errc::permission_denied);
  ::unlink(path);
#endif
}

// A bare name is looked up in PATH, the directories in order (with ".exe"
// added on Windows).
TEST(RunnerTest, BareNameIsFoundOnPath) {
  const std::filesystem::path helper_path = RUNNER_HELPER;
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  ScopedEnv path("PATH", "/nonexistent-dir" + std::string(1, separator) + helper_path.parent_path().string());
  Command command;
  command.program = helper_path.stem().string();
  command.args = {"arg", "found", "exit", "3"};
  RunOutput output = run_ok(command);
  EXPECT_EQ(output.stdout_, "found\n");
  EXPECT_EQ(output.status, 3);
}

// Each argument reaches the child's argv as it was given, whatever blanks,
// quotes and backslashes it holds (on Windows: through one command line
// that the child's C runtime splits up again).
TEST(RunnerTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",         "a b",          "",
      "tab\there",     "'\"$x",        R"(say "hi")",
      R"(C:\dir\)",    R"(C:\a dir\)", R"(\\server\share)",
      R"(a\"b)",       R"(a\\"b)",     R"(\")",
      R"(trailing\\)", "-c",           "echo 'x' | y",
  };
  std::vector<std::string> helper_args = {"args"};
  helper_args.insert(helper_args.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(run_ok(helper(helper_args)).stdout_, expected);
}

// The command's variables go on top of the inherited environment: new ones
// are added, existing ones replaced, the rest passed through.
TEST(RunnerTest, SetsVariablesOnTopOfInheritedEnvironment) {
  ScopedEnv inherited("GOLDEN_RUNNER_INHERITED", "kept");
  ScopedEnv replaced("GOLDEN_RUNNER_REPLACED", "old");
  Command command = helper({"env", "GOLDEN_RUNNER_INHERITED", "env", "GOLDEN_RUNNER_REPLACED", "env",
                            "GOLDEN_RUNNER_NEW", "args", "a b", "", "'\"$x"});
  command.env = {{"GOLDEN_RUNNER_REPLACED", "new"}, {"GOLDEN_RUNNER_NEW", "with = sign"}};
  EXPECT_EQ(run_ok(command).stdout_,
            "GOLDEN_RUNNER_INHERITED=kept\nGOLDEN_RUNNER_REPLACED=new\nGOLDEN_RUNNER_NEW=with = sign\n"
            "a b\n\n'\"$x\n");
}

// The helper lists no handles on Windows; there the test shows that runs on
// many threads keep their outputs apart and none waits on another's child.
std::set<int> inheritable_fds_of_this_process() {
  std::set<int> fds;
#ifndef _WIN32
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  fds.insert({0, 1, 2});
#endif
  return fds;
}

// Runs on many threads at once: every run gets its own output, and no child
// inherits a pipe that another thread made at the same moment (which would
// hold that thread's reader open until the wrong child exits).
TEST(RunnerTest, ConcurrentRunsShareNothing) {
  const std::set<int> allowed = inheritable_fds_of_this_process();
#ifdef _WIN32
  // Sized for Wine, where the Windows build is tested: each start there is
  // two Wine processes (the child and its console host), and 16 x 25 starts
  // took 45 s on an idle 2-core machine and 115 s on a loaded one. The
  // sixteen threads still start their children together; fewer rounds each
  // keep the test to a fraction of that.
  constexpr int kThreads = 16, kRuns = 6;
#else
  constexpr int kThreads = 16, kRuns = 25;
#endif
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &allowed, &problems] {
      for (int r = 0; r < kRuns && problems[t].empty(); ++r) {
        RunOutput output;
        if (std::error_code ec =
                run_command(helper({"arg", std::to_string(t * 1000 + r), "fds", "exit", std::to_string(t)}), output)) {
          problems[t] = ec.message();
          break;
        }
        std::istringstream lines(output.stdout_);
        std::string line;
        std::getline(lines, line);
        if (line != std::to_string(t * 1000 + r) || !(output.status == t))
          problems[t] = "crossed output: " + output.stdout_;
        while (std::getline(lines, line)) {
          if (!allowed.count(std::stoi(line))) problems[t] = "child inherited descriptor " + line;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

// Past the capture limit each stream is drained to its end: the kept part
// is the first `limit` bytes, the count of the rest is exact, and the last
// of the rest is kept, across every way the ring that holds it fills (not
// yet, exactly, wrapped many times). The child writes far more than its
// pipes hold, so a runner that stopped reading would never see it exit.
TEST(RunnerTest, KeepsUpToTheCaptureLimit) {
  constexpr size_t kLimit = 1000;
  for (size_t size : {size_t{0}, kLimit, kLimit + 1, kLimit + kOverflowTailBytes, kLimit + kOverflowTailBytes + 5,
                      kLimit + kOverflowTailBytes * 5 / 2, kLimit + (size_t{3} << 20) + 1000}) {
    Command command = helper({"write", "both", std::to_string(size), "exit", "7"});
    command.capture_limit = kLimit;
    Child child;
    ASSERT_FALSE(child.start(command));
    ASSERT_EQ(child.wait_until(), Child::State::kEnded);
    ASSERT_FALSE(child.error()) << child.error().message();
    const RunOutput& output = child.output();
    EXPECT_EQ(output.status, 7);
    const size_t kept = std::min(size, kLimit);
    const size_t dropped = size - kept;
    const size_t last = std::min(dropped, kOverflowTailBytes);
    for (const auto& [bytes, overflow, stream] :
         {std::tuple{&output.stdout_, &output.stdout_overflow, Stream::kStdout},
          std::tuple{&output.stderr_, &output.stderr_overflow, Stream::kStderr}}) {
      EXPECT_EQ(*bytes, pattern_bytes(0, kept)) << size;
      EXPECT_EQ(overflow->dropped, dropped) << size;
      EXPECT_EQ(overflow->last, pattern_bytes(size - last, last)) << size;
      EXPECT_EQ(child.bytes_written(stream), size);
      // The true last bytes, across the kept part and the dropped one.
      const size_t tail = std::min<size_t>(size, 200);
      EXPECT_EQ(child.tail(stream, 200), pattern_bytes(size - tail, tail)) << size;
    }
  }
}

// A limit of nothing keeps nothing and still counts and drains it all.
TEST(RunnerTest, CaptureLimitOfNothing) {
  Command command = helper({"write", "err", "100000", "exit", "3"});
  command.capture_limit = 0;
  RunOutput output = run_ok(command);
  EXPECT_EQ(output.status, 3);
  EXPECT_EQ(output.stderr_, "");
  EXPECT_EQ(output.stderr_overflow.dropped, 100000u);
  EXPECT_EQ(output.stderr_overflow.last, pattern_bytes(100000 - kOverflowTailBytes, kOverflowTailBytes));
}

// What end() must reach besides the child: on POSIX processes that hold the
// output pipes, in the child's group, in a group of their own and in a
// session of their own, so that only ending everything it started ends the
// wait; Windows has no such helpers, and its job takes in what the child
// starts.
#ifdef _WIN32
const std::vector<std::string> kAway = {"spawn"};
#else
const std::vector<std::string> kAway = {"spawn-holding", "spawn-group", "spawn-session"};
#endif

// The helper, told to start one process of each of `kinds` (its "spawn"
// operations), then to carry out `rest`; `files` get their ids.
struct Spawning {
  Command command;
  std::vector<std::filesystem::path> files;
};

Spawning spawning(const std::vector<std::string>& kinds, const std::string& name,
                  const std::vector<std::string>& rest) {
  Spawning s;
  std::vector<std::string> args;
  for (size_t i = 0; i < kinds.size(); ++i) {
    s.files.push_back(unique_temp_file(name + "-" + std::to_string(i) + ".pid"));
    std::filesystem::remove(s.files.back());
    args.insert(args.end(), {kinds[i], s.files.back().string()});
  }
  args.insert(args.end(), rest.begin(), rest.end());
  s.command = helper(args);
  return s;
}

// The ids the helper wrote (0 for one it did not write within a minute).
std::vector<long> spawned_pids(const Spawning& s) {
  std::vector<long> pids;
  for (const std::filesystem::path& file : s.files) {
    pids.push_back(read_pid_file(file));
    std::filesystem::remove(file);
  }
  return pids;
}

// end() from another thread, while the owner waits, ends the child and
// what it started wherever that moved to (Windows: its job), so the wait
// returns.
TEST(RunnerTest, EndFromAnotherThreadEndsEverythingItStarted) {
  const Spawning spawning_ = spawning(kAway, "end", {"sleep", "120"});
  Child child;
  ASSERT_FALSE(child.start(spawning_.command));
  std::vector<long> started;
  std::thread ender([&] {
    started = spawned_pids(spawning_);
    child.end();
  });
  // Bounded below the helpers' sleep, so a wait that end() did not cut
  // short fails here rather than when they wake.
  const Child::State state = child.wait_until(Clock::now() + std::chrono::seconds(60));
  ender.join();
  ASSERT_EQ(started.size(), kAway.size());
  for (long pid : started) ASSERT_NE(pid, 0) << "the helper never wrote a process id";
  ASSERT_EQ(state, Child::State::kEnded);
#ifndef _WIN32
  EXPECT_EQ(child.output().status.value_text(), "-1 (killed by signal 9, SIGKILL)");
#endif
  EXPECT_FALSE(child.output().status == 0);
  for (long pid : started) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

// A Child that goes while its child runs ends the child and what it started.
TEST(RunnerTest, DestructorEndsWhatTheChildStarted) {
  const Spawning spawning_ = spawning(kAway, "destructor", {"sleep", "120"});
  std::vector<long> started;
  long pid = 0;
  {
    Child child;
    ASSERT_FALSE(child.start(spawning_.command));
    pid = child.pid();
    started = spawned_pids(spawning_);
  }
  for (long p : started) ASSERT_NE(p, 0) << "the helper never wrote a process id";
  EXPECT_TRUE(process_gone(pid)) << pid;
  for (long p : started) EXPECT_TRUE(wait_until_gone(p)) << p;
}

// What the child left running when it ended, having let go of the output
// pipes, is ended and counted; a child that leaves nothing counts none.
TEST(RunnerTest, EndsAndCountsLeftovers) {
  const Spawning spawning_ = spawning({"spawn"}, "leftover", {"exit", "4"});
  Child child;
  ASSERT_FALSE(child.start(spawning_.command));
  ASSERT_EQ(child.wait_until(), Child::State::kEnded);
  const long grandchild = spawned_pids(spawning_)[0];
  ASSERT_NE(grandchild, 0) << "the helper never wrote its child's process id";
  EXPECT_EQ(child.output().status, 4);
  EXPECT_EQ(child.leftovers(), 1u);
  EXPECT_TRUE(wait_until_gone(grandchild)) << grandchild;
  Child quiet;
  ASSERT_FALSE(quiet.start(helper({"exit", "0"})));
  ASSERT_EQ(quiet.wait_until(), Child::State::kEnded);
  EXPECT_EQ(quiet.leftovers(), 0u);
}

#ifndef _WIN32
// The state letter /proc shows for `pid` ('T' when stopped), or '?'.
char process_state(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const size_t after_name = line.rfind(')');
  return after_name + 2 < line.size() ? line[after_name + 2] : '?';
}

// Waits (a minute at most, for a loaded machine) until `holds` does.
template <typename Condition>
bool eventually(Condition holds) {
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

// Waits until every one of `pids` is stopped, or none is.
bool wait_for_stopped(const std::vector<long>& pids, bool stopped) {
  return eventually([&] {
    return std::all_of(pids.begin(), pids.end(), [&](long pid) { return (process_state(pid) == 'T') == stopped; });
  });
}

std::string states(const std::vector<long>& pids) {
  std::string letters;
  for (long pid : pids) letters += process_state(pid);
  return letters;
}

// suspend() stops every process of the run, as Ctrl-Z would, whatever group
// or session it is in; resume() lets them all go on.
TEST(RunnerTest, SuspendAndResumeTheWholeRun) {
  const Spawning spawning_ = spawning({"spawn", "spawn-group", "spawn-session"}, "suspend", {"sleep", "120"});
  Child child;
  ASSERT_FALSE(child.start(spawning_.command));
  std::vector<long> pids = spawned_pids(spawning_);
  for (long pid : pids) ASSERT_NE(pid, 0);
  pids.push_back(child.pid());
  child.suspend();
  EXPECT_TRUE(wait_for_stopped(pids, true)) << states(pids);
  EXPECT_TRUE(eventually([&] { return child.stopped_by() == SIGSTOP; }));
  child.resume();
  EXPECT_TRUE(wait_for_stopped(pids, false)) << states(pids);
  EXPECT_TRUE(eventually([&] { return !child.stopped_by(); }));
  child.end();
  EXPECT_EQ(child.wait_until(), Child::State::kEnded);
}

// Helpers a tool moves out of its group or session (bash's `set -m`,
// setsid, a double fork; Go's Setpgid, Node's detached and Python's
// start_new_session do the same) are ended by the time the run has ended,
// and counted: the run never waits for one that holds its output, and none
// outlives it.
TEST(RunnerTest, EndsLeftoversWhereverTheyMoved) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "needs /bin/bash";
  const struct {
    const char* what;
    const char* script;
    size_t leftovers;
  } cases[] = {
      {"nothing", "exit 0", 0},
      {"a process in its group", R"(sleep 300 >/dev/null 2>&1 & echo $! >"$1")", 1},
      {"a job in a group of its own", R"(set -m; sleep 300 >/dev/null 2>&1 & echo $! >"$1")", 1},
      {"a process in a session of its own", R"(setsid sleep 300 >/dev/null 2>&1 & echo $! >"$1")", 1},
      {"a process in a session of its own holding the output", R"(setsid sleep 300 & echo $! >"$1")", 1},
      {"an orphan in a session of its own", R"((setsid sleep 300 >/dev/null 2>&1 & echo $! >"$1"))", 1},
      // The job's two processes are the job's children, ended in the round
      // after it. The tool ends once they have started.
      {"a job of three in a group of its own holding standard error",
       R"(set -m; (sleep 300 & sleep 300 & echo $BASHPID >"$1"; wait) >/dev/null &
          until [ -s "$1" ]; do sleep 0.01; done)",
       3},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = unique_temp_file("moved.pid");
    std::filesystem::remove(file);
    Command command;
    command.program = "/bin/bash";
    command.args = {"-c", c.script, "bash", file.string()};
    Child child;
    ASSERT_FALSE(child.start(command)) << c.what;
    // Bounded below the helpers' sleep: a run that waits for them fails
    // here.
    ASSERT_EQ(child.wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded) << c.what;
    EXPECT_FALSE(child.error()) << c.what << ": " << child.error().message();
    EXPECT_EQ(child.output().status, 0) << c.what;
    EXPECT_EQ(child.leftovers(), c.leftovers) << c.what;
    if (c.leftovers > 0) {
      const long pid = read_pid_file(file);
      ASSERT_NE(pid, 0) << c.what;
      EXPECT_TRUE(process_gone(pid)) << c.what << ": " << pid << " runs after the run ended";
    }
    std::filesystem::remove(file);
  }
}

// A child that closed both its streams and runs on is still heard of: the
// deadline and end() reach the wait, which no longer waits on the streams.
TEST(RunnerTest, ChildWithClosedStreamsKeepsTheWaitListening) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "needs /bin/bash";
  Command command;
  command.program = "/bin/bash";
  command.args = {"-c", "exec >&- 2>&-; sleep 120"};
  Child child;
  ASSERT_FALSE(child.start(command));
  EXPECT_EQ(child.wait_until(Clock::now() + std::chrono::milliseconds(100)), Child::State::kRunning);
  child.end();
  ASSERT_EQ(child.wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded);
  EXPECT_EQ(child.output().status.value_text(), "-1 (killed by signal 9, SIGKILL)");
}

// A daemon (its own session, its parent gone) that keeps writing beside the
// run is ended with it: once the run has ended, its file grows no more.
TEST(RunnerTest, DetachedDaemonEndsWithTheRun) {
  const std::filesystem::path log = unique_temp_file("daemon.log");
  std::filesystem::remove(log);
  Spawning spawning_ = spawning({}, "daemon", {});
  spawning_.files.push_back(unique_temp_file("daemon.pid"));
  std::filesystem::remove(spawning_.files[0]);
  // The helper ends once the daemon has written three lines: it is known to
  // run while the run does.
  Child child;
  ASSERT_FALSE(child.start(
      helper({"spawn-detached", spawning_.files[0].string(), log.string(), "wait-file", log.string(), "6"})));
  ASSERT_EQ(child.wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded);
  const long daemon = spawned_pids(spawning_)[0];
  ASSERT_NE(daemon, 0);
  EXPECT_EQ(child.output().status, 0);
  EXPECT_EQ(child.leftovers(), 1u);
  EXPECT_TRUE(process_gone(daemon)) << daemon;
  const uintmax_t size = std::filesystem::file_size(log);
  EXPECT_GE(size, 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::filesystem::file_size(log), size);
  std::filesystem::remove(log);
}

// The owner killed by SIGKILL (as CTest's timeout does) takes the run with
// it: the child and what it started in a group and a session of their own
// end, though nothing of the owner's code ran.
TEST(RunnerTest, OwnerKilledEndsTheRun) {
  const Spawning spawning_ = spawning({"spawn-group", "spawn-session"}, "owner", {"sleep", "120"});
  const std::filesystem::path tool_file = unique_temp_file("owner-tool.pid");
  std::filesystem::remove(tool_file);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    Child child;
    if (child.start(spawning_.command)) ::_exit(1);
    std::ofstream(tool_file.string() + ".part") << child.pid() << "\n";
    std::filesystem::rename(tool_file.string() + ".part", tool_file);
    (void)child.wait_until(Clock::time_point::max(), false);
    ::_exit(0);
  }
  const long tool = read_pid_file(tool_file);
  const std::vector<long> started = spawned_pids(spawning_);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  std::filesystem::remove(tool_file);
  ASSERT_NE(tool, 0) << "the owner never wrote the tool's id";
  EXPECT_TRUE(wait_until_gone(tool)) << tool;
  for (long pid : started) {
    ASSERT_NE(pid, 0) << "the helper never wrote a process id";
    EXPECT_TRUE(wait_until_gone(pid)) << pid;
  }
}

// How the owner's own wait would see the child end, as the runner once
// waited for it: the reference for every status the runner reports.
ExitStatus direct_status(const std::vector<std::string>& args) {
  std::vector<std::string> strings = {RUNNER_HELPER};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, RUNNER_HELPER, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return {};
  if (WIFEXITED(status)) return ExitStatus::exited(WEXITSTATUS(status));
  return ExitStatus::killed({WTERMSIG(status), WCOREDUMP(status) != 0});
}

// Exit codes and deaths by a signal, a core dump's flag included, come back
// exactly as the child's own parent sees them.
TEST(RunnerTest, StatusIsWhatTheChildsParentSaw) {
  const std::filesystem::path cores = unique_temp_file("cores");
  std::filesystem::create_directories(cores);
  const std::vector<std::vector<std::string>> cases = {
      {"exit", "0"},   {"exit", "3"},   {"exit", "255"},          {"signal"},
      {"raise", "15"}, {"raise", "11"}, {"core", cores.string()},
  };
  bool dumped = false;
  for (const auto& args : cases) {
    const ExitStatus expected = direct_status(args);
    const RunOutput output = run_ok(helper(args));
    EXPECT_EQ(output.status.value_text(), expected.value_text()) << args[0];
    EXPECT_EQ(output.status.code(), expected.code()) << args[0];
    EXPECT_EQ(output.status.signal().has_value(), expected.signal().has_value()) << args[0];
    dumped = dumped || (expected.signal() && expected.signal()->core_dumped);
  }
  std::filesystem::remove_all(cores);
  if (!dumped) std::cout << "note: the system wrote no core dump, so no core flag was compared\n";
}

// A start that fails in the shepherd's spawn returns the error that
// spawn got: a script with no #! line, one whose interpreter is missing.
TEST(RunnerTest, FailedStartInTheShepherdIsTheSameError) {
  const std::filesystem::path dir = unique_temp_file("scripts");
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    const char* text;
    std::errc error;
  } cases[] = {
      {"no_hash_bang", "echo hi\n", std::errc::executable_format_error},
      {"bad_interpreter", "#!/nonexistent-dir/sh\necho hi\n", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const std::filesystem::path script = dir / c.name;
    std::ofstream(script) << c.text;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    Command command;
    command.program = script.string();
    Child child;
    const std::error_code ec = child.start(command);
    EXPECT_EQ(ec, c.error) << c.name << ": " << ec.message();
  }
  std::filesystem::remove_all(dir);
}

// Signals a tool sends its parent (`kill $PPID`, as `pkill -f` matching the
// command line would) do not end the run: it ends as the tool does.
TEST(RunnerTest, SignalsFromTheToolToItsParentAreIgnored) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "needs /bin/bash";
  Command command;
  command.program = "/bin/bash";
  command.args = {"-c", "kill $PPID; kill -TERM $PPID; kill -HUP $PPID; kill -INT $PPID; kill -USR1 $PPID; exit 5"};
  const RunOutput output = run_ok(command);
  EXPECT_EQ(output.status, 5);
  EXPECT_EQ(output.stderr_, "");
}

// The shepherd, which every run of the process shares, killed by one
// run's tool: every live run ends and says so, and the next start starts a
// new shepherd.
TEST(RunnerTest, KilledShepherdIsReported) {
  Child bystander;
  ASSERT_FALSE(bystander.start(helper({"sleep", "120"})));
  Child killer;
  ASSERT_FALSE(killer.start(helper({"kill-parent", "9", "exit", "3"})));
  for (Child* child : {&killer, &bystander}) {
    ASSERT_EQ(child->wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded);
    EXPECT_EQ(child->error().message().rfind("the run's shepherd was killed", 0), 0u) << child->error().message();
  }
  EXPECT_FALSE(killer.output().status == 3);
  // The bystander's tool lost its parent, not its life: end it here.
  ASSERT_GT(bystander.pid(), 0);
  (void)::kill(static_cast<pid_t>(bystander.pid()), SIGKILL);
  const RunOutput after = run_ok(helper({"exit", "4"}));
  EXPECT_EQ(after.status, 4);
}

// Runs on many threads at once, each leaving an orphan, either in its
// tool's session or in one of its own (which no run can tell apart): once
// a run has ended, its orphan is gone; each orphan is ended and counted
// once; and one in its tool's session is counted by its own run.
TEST(RunnerTest, ConcurrentRunsLeaveNoOrphanBehind) {
  constexpr int kThreads = 12, kRuns = 8;
  std::vector<std::string> problems(kThreads);
  std::vector<size_t> counted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &problems, &counted] {
      for (int r = 0; r < kRuns && problems[t].empty(); ++r) {
        const bool own_session = (t + r) % 2 == 1;
        const Spawning spawning_ =
            spawning({own_session ? "spawn-session" : "spawn"}, "orphan-" + std::to_string(t), {"exit", "0"});
        Child child;
        if (std::error_code ec = child.start(spawning_.command)) {
          problems[t] = ec.message();
          break;
        }
        if (child.wait_until(Clock::now() + std::chrono::seconds(60)) != Child::State::kEnded) {
          problems[t] = "the run did not end";
          break;
        }
        const long orphan = spawned_pids(spawning_)[0];
        if (orphan == 0) problems[t] = "the helper never wrote its orphan's id";
        if (!process_gone(orphan)) problems[t] = "orphan " + std::to_string(orphan) + " outlived its run";
        if (!own_session && child.leftovers() == 0) problems[t] = "an orphan in the tool's session was not counted";
        if (child.error()) problems[t] = child.error().message();
        counted[t] += child.leftovers();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  size_t total = 0;
  for (size_t n : counted) total += n;
  EXPECT_EQ(total, size_t{kThreads} * kRuns);
}

// A run outlives the thread that started it (which started the shepherd):
// the shepherd hears its owner's exit, not a thread's.
TEST(RunnerTest, RunOutlivesTheThreadThatStartedIt) {
  const std::filesystem::path file = unique_temp_file("go-on");
  std::filesystem::remove(file);
  Child child;
  std::error_code started;
  std::thread([&] { started = child.start(helper({"wait-file", file.string(), "1", "exit", "3"})); }).join();
  ASSERT_FALSE(started) << started.message();
  std::ofstream(file) << "x";
  ASSERT_EQ(child.wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded);
  EXPECT_FALSE(child.error()) << child.error().message();
  EXPECT_EQ(child.output().status, 3);
  std::filesystem::remove(file);
}

// Each run starts in the working directory its owner had at its start,
// though the shepherd that starts it was started before, elsewhere.
TEST(RunnerTest, RunStartsInTheOwnersWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path dirs = unique_temp_file("cwd");
  ASSERT_EQ(run_ok(helper({"exit", "0"})).status, 0);  // the shepherd runs from here on
  for (const char* name : {"a", "b"}) {
    const std::filesystem::path dir =
        std::filesystem::canonical(std::filesystem::temp_directory_path()) / (dirs.filename().string() + "-" + name);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    EXPECT_EQ(run_ok(helper({"cwd"})).stdout_, dir.string() + "\n");
    std::filesystem::current_path(before);
    std::filesystem::remove(dir);
  }
}

// The id of the parent of process `pid`, from /proc; 0 when unknown.
long parent_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t after_name = line.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(line.substr(after_name + 1));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The shepherd that started a run of `helper`: the tool's parent.
long shepherd_of_a_run() {
  RunOutput output;
  if (run_command(helper({"parent"}), output) || !(output.status == 0)) return 0;
  return std::strtol(output.stdout_.c_str(), nullptr, 10);
}

// In a forked child: a run there goes to a shepherd of the child's own
// (whose parent is the child; the parent's shepherd has the parent for
// its). Exits 0 when so.
[[noreturn]] void run_in_forked_child() {
  const long shepherd = shepherd_of_a_run();
  (void)std::fprintf(stderr, "shepherd %ld, its parent %ld, we are %ld\n", shepherd, parent_of(shepherd),
                     static_cast<long>(::getpid()));
  std::_Exit(shepherd != 0 && parent_of(shepherd) == ::getpid() ? 0 : 1);
}

// A forked child (a death test) that starts a run gets a shepherd of its
// own, though it inherited the parent's link to one, and the parent's runs
// go on with the parent's.
TEST(RunnerDeathTest, ForkedChildGetsItsOwnShepherd) {
  const long shepherd = shepherd_of_a_run();
  ASSERT_NE(shepherd, 0);
  ASSERT_EQ(parent_of(shepherd), ::getpid());
  EXPECT_EXIT(run_in_forked_child(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(shepherd_of_a_run(), shepherd);
}

// In a forked child, where the stack limit can be raised for the child's
// own shepherd (exec takes arguments and environment up to a quarter of
// it, 6 MiB at most): 4 MB of variables reach the tool intact. Exits 0
// when they do.
[[noreturn]] void run_with_large_environment() {
  constexpr int kVariables = 40;
  constexpr size_t kValueBytes = 100'000;  // under exec's 128 KiB a string
  rlimit stack{};
  (void)::getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = rlim_t{32} << 20;
  if (::setrlimit(RLIMIT_STACK, &stack) != 0) {
    (void)std::fprintf(stderr, "cannot raise the stack limit: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  Command command = helper({});
  std::string expected;
  for (int i = 0; i < kVariables; ++i) {
    const std::string name = "PROC_BIG_" + std::to_string(i);
    const std::string value = pattern_bytes(i * kValueBytes, kValueBytes);
    command.env.emplace_back(name, value);
    command.args.insert(command.args.end(), {"env", name});
    expected += name + "=" + value + "\n";
  }
  RunOutput output;
  const std::error_code ec = run_command(command, output);
  (void)std::fprintf(stderr, "%s; %zu bytes back, %zu expected\n", ec.message().c_str(), output.stdout_.size(),
                     expected.size());
  std::_Exit(!ec && output.status == 0 && output.stdout_ == expected ? 0 : 1);
}

// An environment of several MB, far past what one packet to the shepherd
// holds, reaches the tool intact.
TEST(RunnerDeathTest, LargeEnvironmentArrivesIntact) {
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < (rlim_t{32} << 20)) {
    GTEST_SKIP() << "needs a hard stack limit of 32 MiB (ulimit -Hs)";
  }
  EXPECT_EXIT(run_with_large_environment(), testing::ExitedWithCode(0), "");
}

// Strings past the bound of a start request are refused as exec refuses
// them, before anything starts.
TEST(RunnerTest, EnvironmentPastTheBoundIsTooLong) {
  Command command = helper({"exit", "0"});
  command.env.emplace_back("PROC_HUGE", std::string((size_t{64} << 20) + 1, 'x'));
  Child child;
  EXPECT_EQ(child.start(command), std::errc::argument_list_too_long);
}

// A child that stops itself says so, by which signal; it goes on when
// resumed, and end() ends it while it is stopped.
TEST(RunnerTest, StoppedChildIsToldApart) {
  for (const bool end : {false, true}) {
    Child child;
    ASSERT_FALSE(child.start(helper({"stop-self", "exit", "3"})));
    EXPECT_FALSE(child.stopped_by() == SIGCONT);
    ASSERT_TRUE(eventually([&] { return child.stopped_by() == SIGSTOP; })) << process_state(child.pid());
    if (end) {
      child.end();
    } else {
      child.resume();
    }
    ASSERT_EQ(child.wait_until(Clock::now() + std::chrono::seconds(60)), Child::State::kEnded);
    EXPECT_EQ(child.output().status.value_text(), end ? "-1 (killed by signal 9, SIGKILL)" : "3");
    EXPECT_EQ(child.stopped_by(), std::nullopt);
  }
}

// Runs two children with SIGCHLD ignored, and exits 0 when both statuses
// came back right.
[[noreturn]] void run_with_sigchld_ignored() {
  (void)std::signal(SIGCHLD, SIG_IGN);
  RunOutput exited, killed;
  const std::error_code first = run_command(helper({"exit", "7"}), exited);
  const std::error_code second = run_command(helper({"signal"}), killed);
  (void)std::fprintf(stderr, "%s (%s), %s (%s)\n", exited.status.value_text().c_str(), first.message().c_str(),
                     killed.status.value_text().c_str(), second.message().c_str());
  const bool right =
      !first && exited.status == 7 && !second && killed.status.value_text() == "-1 (killed by signal 9, SIGKILL)";
  std::_Exit(right ? 0 : 1);
}

// A program that ignores SIGCHLD (inherited, or set) still learns how its
// children ended: the kernel would reap them for it, but the tool's parent
// is the shepherd.
TEST(RunnerDeathTest, IgnoredSigchldInTheOwner) {
  EXPECT_EXIT(run_with_sigchld_ignored(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace proc
