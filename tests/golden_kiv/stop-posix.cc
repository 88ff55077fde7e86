#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "fixture.h"
#include "runner.h"
#include "stop.h"

namespace golden {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Readable while a stop signal is pending; -1 before stop_cleanly_on_signals.
int signal_fd = -1;

// Runs in whatever thread noticed the signal, outside any handler, where
// taking locks and removing trees is safe.
void stop_now() {
  signalfd_siginfo info{};
  // Nothing pending, or another thread took the signal first and is ending
  // the program.
  if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
  const int sig = static_cast<int>(info.ssi_signo);
  end_all_children();
  remove_all_homes();
  // End as that signal ends a program, so a shell or CTest sees it.
  (void)std::signal(sig, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  (void)std::fflush(nullptr);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)::raise(sig);
}

}  // namespace

void stop_cleanly_on_signals() {
  // The signals stay blocked in every thread and are read from a signalfd,
  // which the runner watches while it waits for a child and checks before it
  // starts one; stop_if_asked() covers the rest. Not a thread that waits for
  // them: any second thread makes every start of a child dearer. Children
  // start with an empty mask (see the runner).
  const sigset_t set = stop_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  stop_when_readable(signal_fd, stop_now);
}

void stop_if_asked() {
  if (signal_fd >= 0) stop_now();
}

}  // namespace golden
