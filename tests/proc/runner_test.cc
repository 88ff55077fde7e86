#include "proc/runner.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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
// and the signal is kept apart from it, never folded into a code.
TEST(RunnerTest, ReportsExitStatus) {
  const struct {
    std::vector<std::string> args;
    int32_t status;
    std::string described;
    bool signalled = false;
  } cases[] = {
      {{"exit", "0"}, 0, "0"},
      {{"exit", "1"}, 1, "1"},
      {{"exit", "2"}, 2, "2"},
      {{"exit", "255"}, 255, "255"},
#ifndef _WIN32
      // Windows has no signals to end a process with.
      {{"signal"}, -1, "-1 (killed by signal 9, SIGKILL)", true},
#endif
  };
  for (const auto& c : cases) {
    RunOutput output = run_ok(helper(c.args));
    EXPECT_EQ(output.status, c.status) << c.args[0];
    EXPECT_EQ(output.signal.has_value(), c.signalled) << c.args[0];
    EXPECT_EQ(describe_status(output), c.described);
  }
}

// Both streams fill their pipes many times over at once; neither stalls the
// child and every byte arrives in order on its own stream.
TEST(RunnerTest, DrainsLargeOutputOnBothStreams) {
  constexpr size_t kSize = size_t{64} << 20;
  RunOutput output = run_ok(helper({"write", "both", std::to_string(kSize), "exit", "7"}));
  EXPECT_EQ(output.status, 7);
  EXPECT_TRUE(is_pattern(output.stdout_, kSize)) << output.stdout_.size();
  EXPECT_TRUE(is_pattern(output.stderr_, kSize)) << output.stderr_.size();
}

// Outputs that end just before, at and just after the points where the
// runner moves on to a new buffer (after 64 KiB, then every 8 MiB) arrive
// whole and in order.
TEST(RunnerTest, KeepsEveryByteAcrossBufferBoundaries) {
  constexpr size_t kFirst = size_t{64} << 10;
  constexpr size_t kBlock = size_t{8} << 20;
  for (size_t size : {size_t{0}, size_t{1}, kFirst - 1, kFirst, kFirst + 1, kFirst + kBlock - 1, kFirst + kBlock,
                      kFirst + kBlock + 1}) {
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
        if (line != std::to_string(t * 1000 + r) || output.status != t)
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

#ifdef _WIN32
// A stop ends what a child started too (a pipeline's programs under bash),
// not just the child. Run in a child process of the test's own, since after
// a stop no thread gets past the runner again.
TEST(RunnerDeathTest, StopEndsWhatChildrenStarted) {
  EXPECT_EXIT(
      {
        const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                           ("golden_runner_test-" + std::to_string(::GetCurrentProcessId()) + ".pid");
        std::thread([&file] {
          RunOutput output;
          (void)run_command(helper({"spawn", file.string(), "sleep", "120"}), output);
          std::fprintf(stderr, "the run ended: %d %s\n", output.status, output.stderr_.c_str());
          std::_Exit(4);
        }).detach();
        unsigned long pid = 0;
        for (int i = 0; i < 6000 && pid == 0; ++i) {
          ::Sleep(10);
          std::ifstream(file) >> pid;
        }
        std::filesystem::remove(file);
        if (pid == 0) {
          std::fprintf(stderr, "the child never wrote its child's process id\n");
          std::_Exit(2);
        }
        HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (grandchild == nullptr) {
          std::fprintf(stderr, "cannot open process %lu\n", pid);
          std::_Exit(3);
        }
        end_all_children();
        if (::WaitForSingleObject(grandchild, 30000) != WAIT_OBJECT_0) {
          std::fprintf(stderr, "the child's child still runs after the stop\n");
          (void)::TerminateProcess(grandchild, 1);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace proc
