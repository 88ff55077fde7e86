#include "proc/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "proc/runner.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace proc {
namespace {

#ifndef _WIN32
// Each test runs in a child process of the test's own (a death test): a
// stop changes the signal mask and dispositions of the whole process, and
// these tests break the child's standard output on purpose. The child says
// what went wrong on standard error and exits with 1, or ends as it should.
[[noreturn]] void fail(const std::string& what) {
  (void)!::write(2, what.data(), what.size());
  std::_Exit(1);
}

// Standard output made a pipe whose reader has gone.
void lose_the_reader_of_stdout() {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], 1) < 0) fail("no pipe");
  ::close(fds[0]);
  ::close(fds[1]);
}

Command helper(std::vector<std::string> args) {
  Command command;
  command.program = RUNNER_HELPER;
  command.args = std::move(args);
  return command;
}

// A watching thread hears that standard output's reader went away, even
// when nothing is written, and is not told so again: the wait does not
// return at once forever.
TEST(StopDeathTest, WaitForEventReportsALostReader) {
  EXPECT_EXIT(
      {
        watch_for_stop();
        lose_the_reader_of_stdout();
        if (wait_for_event() != Event::kOutputLost) fail("not kOutputLost");
        // From then on the wait blocks until a stop comes. A wait that
        // returned at once would be seen in the pause before the stop is
        // sent; a slow machine only lets a wrong return go unseen.
        std::atomic<bool> returned{false};
        Event event = Event::kOutputLost;
        std::thread watcher([&] {
          event = wait_for_event();
          returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (returned) fail("the wait returned again for the lost reader");
        (void)::kill(::getpid(), SIGTERM);
        watcher.join();
        if (event != Event::kStop) fail("not kStop after the lost reader");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A lost reader, once recorded, is the pending stop: the runner's wait
// sees it, it is named "SIGPIPE", and the program ends by that signal.
TEST(StopDeathTest, OutputLostIsAStopBySigpipe) {
  EXPECT_EXIT(
      {
        watch_for_stop();
        if (stop_pending()) fail("a stop before any came");
        output_lost();
        if (!stop_pending()) fail("no stop pending");
        if (stop_name() != "SIGPIPE") fail("named " + stop_name());
        Child child;
        if (child.start(helper({"sleep", "120"}))) fail("no start");
        if (child.wait_until() != Child::State::kStopped) fail("the runner's wait did not see the stop");
        if (wait_for_event() != Event::kStop) fail("wait_for_event did not see the stop");
        child.end();
        (void)child.wait_until(Clock::time_point::max(), false);
        end_by_stop();
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

// Ctrl-Z is a request to suspend, never a stop: the runner's wait returns
// for it (a program with no thread watching carries it out between two
// waits), no stop is pending, and it is taken once.
TEST(StopDeathTest, SuspendRequestIsNoStop) {
  EXPECT_EXIT(
      {
        watch_for_stop();
        (void)::kill(::getpid(), SIGTSTP);
        Child child;
        if (child.start(helper({"sleep", "120"}))) fail("no start");
        if (child.wait_until(Clock::now() + std::chrono::seconds(10)) != Child::State::kStopped) {
          fail("the runner's wait did not return for a Ctrl-Z");
        }
        // The helper would hold the death test's pipe to its parent open.
        child.end();
        (void)child.wait_until(Clock::time_point::max(), false);
        if (stop_pending()) fail("a Ctrl-Z made a stop pending");
        if (next_event() != Event::kSuspend) fail("not kSuspend");
        if (next_event()) fail("a suspend request was reported twice");
        (void)::kill(::getpid(), SIGINT);
        if (wait_for_event() != Event::kStop) fail("a suspend request was reported twice");
        if (stop_name() != "SIGINT") fail("named " + stop_name());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// suspend_self() stops the whole process as Ctrl-Z would, and returns once
// it is continued. The test's child forks the process that suspends and
// continues it once it has seen it stop.
TEST(StopDeathTest, SuspendSelfStopsUntilContinued) {
  EXPECT_EXIT(
      {
        watch_for_stop();
        const pid_t pid = ::fork();
        if (pid < 0) fail("no fork");
        if (pid == 0) {
          // A group of its own, whose parent is in another: the system
          // ignores Ctrl-Z's signal in a group that has no such parent (an
          // orphaned group, as a CI job's may be), as it would for a shell.
          if (::setpgid(0, 0) != 0) std::_Exit(3);
          suspend_self();
          std::_Exit(0);
        }
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WUNTRACED) != pid || !WIFSTOPPED(wstatus)) fail("did not stop");
        if (WSTOPSIG(wstatus) != SIGTSTP) fail("stopped by another signal");
        (void)::kill(pid, SIGCONT);
        if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
          fail("did not go on once continued");
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace proc
