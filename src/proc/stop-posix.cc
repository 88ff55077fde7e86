#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "stop.h"
#include "stop_handle.h"

namespace proc {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Readable while a stop signal is pending; -1 until watch_for_stop.
int signal_fd = -1;
// The stop signal once one has been read from signal_fd.
std::atomic<int> taken{0};
std::mutex take_mutex;

// The signal of the stop, or 0 when none has come. The signal is read to
// learn which it is, then sent to the process again: every thread that
// waits on signal_fd must keep seeing it pending until the program ends.
int take() {
  if (int sig = taken.load()) return sig;
  if (signal_fd < 0) return 0;
  std::lock_guard lock(take_mutex);
  if (int sig = taken.load()) return sig;
  signalfd_siginfo info{};
  if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  const int sig = static_cast<int>(info.ssi_signo);
  taken.store(sig);
  (void)::kill(::getpid(), sig);
  return sig;
}

}  // namespace

int stop_fd() { return signal_fd; }

void watch_for_stop() {
  // The signals stay blocked in every thread and are read from a signalfd,
  // which the runner watches while it waits for a child. Not a thread that
  // waits for them: any second thread makes every start of a child dearer.
  // Children start with an empty mask (see the runner).
  const sigset_t set = stop_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stop_pending() { return take() != 0; }

std::string stop_name() {
  const int sig = take();
  if (sig == 0) return "no stop";
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

void end_by_stop() {
  const int sig = take();
  (void)std::fflush(nullptr);
  if (sig != 0) {
    // End as that signal ends a program: it is pending, and unblocking it
    // with the default action delivers it.
    (void)std::signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)::raise(sig);
  }
  std::_Exit(128 + (sig != 0 ? sig : SIGTERM));
}

void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace proc
