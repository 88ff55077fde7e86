#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <thread>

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

}  // namespace

void stop_cleanly_on_signals() {
  // The signals are blocked in every thread and taken by one of its own with
  // sigwait, where taking locks and removing trees is safe, unlike in a
  // handler. Children start with an empty mask (see the runner).
  const sigset_t set = stop_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    end_all_children();
    remove_all_homes();
    // End as that signal ends a program, so a shell or CTest sees it.
    (void)std::signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)std::fflush(nullptr);
    (void)::raise(sig);
  }).detach();
}

}  // namespace golden
