#include "proc/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "proc/output.h"
#include "proc/runner.h"

#ifndef _WIN32
#include <sys/stat.h>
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

// A lost reader of standard output is a stop, told once and as its cause,
// even when nothing is written: the runner's wait returns for it, it goes to
// one caller alone, every wait after wake_every_waiter() returns at once,
// and the program ends by SIGPIPE.
TEST(StopDeathTest, LostReaderIsAStopTakenOnce) {
  EXPECT_EXIT(
      {
        // Standard output as it is when the program starts: it is watched
        // from then on.
        lose_the_reader_of_stdout();
        watch_for_stop();
        Child child;
        if (child.start(helper({"sleep", "120"}))) fail("no start");
        if (child.wait_until(Clock::now() + std::chrono::seconds(10)) != Child::State::kStopped) {
          fail("the runner's wait did not hear the lost reader");
        }
        const std::optional<Event> event = next_event();
        if (!event || event->kind != Event::Kind::kStop) fail("not a stop");
        if (event->stop.cause != Stop::Cause::kLostReader) fail("not a lost reader");
        if (event->stop.name() != "SIGPIPE") fail("named " + event->stop.name());
        if (next_event(100)) fail("the stop was handed out twice");
        // Every wait from now on wakes at once.
        wake_every_waiter();
        if (child.wait_until(Clock::now() + std::chrono::seconds(10)) != Child::State::kStopped) {
          fail("a later wait did not wake");
        }
        size_t got = 0;
        char byte = 0;
        if (read_input(&byte, 1, got) != std::errc::interrupted || got != 0) fail("a read did not wake");
        child.end();
        (void)child.wait_until(Clock::time_point::max(), false);
        end_by(event->stop);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

// Each stop signal is a stop by that signal, told once, with the pid of
// the process that sent it; the program ends as the stop would.
TEST(StopDeathTest, EachSignalIsAStopToldOnceWithItsSender) {
  EXPECT_EXIT(
      {
        watch_for_stop();
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
          (void)::kill(::getpid(), sig);
          const std::optional<Event> event = next_event(10000);
          if (!event || event->kind != Event::Kind::kStop) fail("not a stop");
          if (event->stop.cause != Stop::Cause::kSignal || event->stop.signal != sig) fail("not the signal sent");
          if (event->stop.sender != ::getpid()) fail("not from this process");
          if (next_event(100)) fail("told twice");
        }
        end_by({Stop::Cause::kSignal, SIGTERM, 0});
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// The program starts sound whatever it inherits: closed standard streams
// are opened on the null device before any descriptor of its own is made,
// and an ignored SIGCHLD is back at its default, so a child's status is
// still there to be collected.
TEST(StopDeathTest, StartsSoundWithClosedStreamsAndIgnoredChildSignal) {
  EXPECT_EXIT(
      {
        (void)std::signal(SIGCHLD, SIG_IGN);
        const int saved = ::dup(2);
        ::close(0);
        ::close(1);
        ::close(2);
        watch_for_stop();
        for (int fd = 0; fd <= 2; ++fd) {
          struct stat st {};
          if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            (void)::dup2(saved, 2);
            fail("descriptor " + std::to_string(fd) + " is not the null device");
          }
        }
        (void)::dup2(saved, 2);
        RunOutput out;
        Command command = helper({"exit", "7"});
        if (std::error_code ec = run_command(command, out)) fail("the run failed: " + ec.message());
        if (!(out.status == 7)) fail("status " + out.status.text());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Ctrl-Z is a request to suspend, never a stop: the runner's wait returns
// for it (the program carries it out between two waits), no stop begins,
// and it is taken once.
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
        const std::optional<Event> event = next_event();
        if (!event || event->kind != Event::Kind::kSuspend) fail("not kSuspend");
        if (next_event()) fail("a suspend request was reported twice");
        (void)::kill(::getpid(), SIGINT);
        const std::optional<Event> stop = next_event(10000);
        if (!stop || stop->kind != Event::Kind::kStop || stop->stop.name() != "SIGINT") fail("no SIGINT after it");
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
