#include "proc/runner.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// What end() must reach besides the child: on POSIX a process that holds
// the output pipes, so that only ending the whole group ends the wait;
// Windows has no such helper, and its job takes in what the child starts.
#ifdef _WIN32
constexpr const char* kSpawnHolding = "spawn";
#else
constexpr const char* kSpawnHolding = "spawn-holding";
#endif

// end() from another thread, while the owner waits, ends the child and
// what it started (its process group; Windows: its job), so the wait
// returns.
TEST(RunnerTest, EndFromAnotherThreadEndsTheGroup) {
  const std::filesystem::path file = unique_temp_file("end.pid");
  std::filesystem::remove(file);
  Child child;
  ASSERT_FALSE(child.start(helper({kSpawnHolding, file.string(), "sleep", "120"})));
  long grandchild = 0;
  std::thread ender([&] {
    grandchild = read_pid_file(file);
    child.end();
  });
  // Bounded below the helpers' sleep, so a wait that end() did not cut
  // short fails here rather than when they wake.
  const Child::State state = child.wait_until(Clock::now() + std::chrono::seconds(60));
  ender.join();
  std::filesystem::remove(file);
  ASSERT_NE(grandchild, 0) << "the helper never wrote its child's process id";
  ASSERT_EQ(state, Child::State::kEnded);
#ifndef _WIN32
  EXPECT_EQ(child.output().status.value_text(), "-1 (killed by signal 9, SIGKILL)");
#endif
  EXPECT_FALSE(child.output().status == 0);
  EXPECT_TRUE(wait_until_gone(grandchild)) << grandchild;
}

// A Child that goes while its child runs ends the child and what it started.
TEST(RunnerTest, DestructorEndsWhatTheChildStarted) {
  const std::filesystem::path file = unique_temp_file("destructor.pid");
  std::filesystem::remove(file);
  long grandchild = 0;
  long pid = 0;
  {
    Child child;
    ASSERT_FALSE(child.start(helper({kSpawnHolding, file.string(), "sleep", "120"})));
    pid = child.pid();
    grandchild = read_pid_file(file);
  }
  std::filesystem::remove(file);
  ASSERT_NE(grandchild, 0) << "the helper never wrote its child's process id";
  EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_TRUE(wait_until_gone(grandchild)) << grandchild;
}

// What the child left running when it ended, having let go of the output
// pipes, is ended and counted when the caller asks, and not before; a child
// that leaves nothing counts none.
TEST(RunnerTest, EndsAndCountsLeftoversWhenAsked) {
  const std::filesystem::path file = unique_temp_file("leftover.pid");
  std::filesystem::remove(file);
  Child child;
  ASSERT_FALSE(child.start(helper({"spawn", file.string(), "exit", "4"})));
  ASSERT_EQ(child.wait_until(), Child::State::kEnded);
  const long grandchild = read_pid_file(file);
  std::filesystem::remove(file);
  ASSERT_NE(grandchild, 0) << "the helper never wrote its child's process id";
  EXPECT_EQ(child.output().status, 4);
  EXPECT_FALSE(wait_until_gone(grandchild, std::chrono::milliseconds(200))) << "ended before the caller asked";
  EXPECT_EQ(child.end_leftovers(), 1u);
  EXPECT_TRUE(wait_until_gone(grandchild)) << grandchild;
  Child quiet;
  ASSERT_FALSE(quiet.start(helper({"exit", "0"})));
  ASSERT_EQ(quiet.wait_until(), Child::State::kEnded);
  EXPECT_EQ(quiet.end_leftovers(), 0u);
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

// Waits (a minute at most, for a loaded machine) until every one of `pids`
// is stopped, or none is.
bool wait_for_stopped(std::initializer_list<long> pids, bool stopped) {
  for (int i = 0; i < 6000; ++i) {
    bool all = true;
    for (long pid : pids) all = all && (process_state(pid) == 'T') == stopped;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// suspend() stops the child's whole group, as Ctrl-Z would; resume() lets
// it go on.
TEST(RunnerTest, SuspendAndResumeTheGroup) {
  const std::filesystem::path file = unique_temp_file("suspend.pid");
  std::filesystem::remove(file);
  Child child;
  ASSERT_FALSE(child.start(helper({"spawn", file.string(), "sleep", "120"})));
  const long grandchild = read_pid_file(file);
  std::filesystem::remove(file);
  ASSERT_NE(grandchild, 0);
  child.suspend();
  EXPECT_TRUE(wait_for_stopped({child.pid(), grandchild}, true))
      << process_state(child.pid()) << process_state(grandchild);
  child.resume();
  EXPECT_TRUE(wait_for_stopped({child.pid(), grandchild}, false))
      << process_state(child.pid()) << process_state(grandchild);
  child.end();
  EXPECT_EQ(child.wait_until(), Child::State::kEnded);
}
#endif

}  // namespace
}  // namespace proc
