#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "status_text.h"
#include "stop.h"
#include "stop_handle.h"

namespace proc {
namespace {

sigset_t signals(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : numbers) sigaddset(&set, sig);
  return set;
}

// Readable while a stop signal is pending; -1 until watch_for_stop.
int signal_fd = -1;
// Readable while a SIGTSTP is pending. Apart from signal_fd, so that a
// Ctrl-Z never looks like a stop to the runner.
int suspend_fd = -1;
// Set (and readable from then on) once output_lost() was called: a lost
// reader is no signal, since SIGPIPE is ignored.
int lost_fd = -1;
// What the runner polls: an epoll set of signal_fd and lost_fd, which is
// readable while either is.
int stop_set = -1;
// The stop signal once one has been read from signal_fd, or SIGPIPE.
std::atomic<int> taken{0};
std::mutex take_mutex;
// Whether wait_for_event() still watches standard output.
std::atomic<bool> watch_output{true};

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

int stop_fd() { return stop_set; }

void watch_for_stop() {
  // The signals stay blocked in every thread and are read from signalfds,
  // which the runner and wait_for_event() watch. The library starts no
  // thread for them; a program that wants one calls wait_for_event() there.
  // Children start with an empty mask and SIGPIPE at its default (see the
  // runner).
  (void)std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stops = signals({SIGINT, SIGTERM, SIGHUP});
  const sigset_t suspend = signals({SIGTSTP});
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  lost_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_set = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {signal_fd, lost_fd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (fd < 0 || stop_set < 0 || ::epoll_ctl(stop_set, EPOLL_CTL_ADD, fd, &event) != 0) {
      // Without a way to hear of it, a stop acts at once, as before.
      (void)::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      signal_fd = -1;
      stop_set = -1;
      return;
    }
  }
  if (::pthread_sigmask(SIG_BLOCK, &suspend, nullptr) != 0) return;
  suspend_fd = ::signalfd(-1, &suspend, SFD_NONBLOCK | SFD_CLOEXEC);
  // The runner's wait returns for a Ctrl-Z too, so that a program with no
  // thread of its own watching can carry it out between two waits.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = suspend_fd;
  if (suspend_fd < 0 || ::epoll_ctl(stop_set, EPOLL_CTL_ADD, suspend_fd, &event) != 0) {
    if (suspend_fd >= 0) ::close(suspend_fd);
    suspend_fd = -1;
    (void)::pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
  }
}

bool stop_pending() { return take() != 0; }

std::string stop_name() {
  const int sig = take();
  if (sig == 0) return "no stop";
  const std::string name = signal_name(sig);
  return name.empty() ? "signal " + std::to_string(sig) : name;
}

Event wait_for_event() {
  for (;;) {
    if (std::optional<Event> event = next_event(-1)) return *event;
  }
}

std::optional<Event> next_event(int timeout_ms) {
  for (;;) {
    if (stop_pending()) return Event::kStop;
    pollfd fds[3];
    nfds_t n = 0;
    if (stop_set >= 0) fds[n++] = {stop_set, POLLIN, 0};
    const nfds_t suspend_at = n;
    if (suspend_fd >= 0) fds[n++] = {suspend_fd, POLLIN, 0};
    const nfds_t output_at = n;
    // No events asked for: a pipe's write end reports POLLERR on its own
    // once the last reader has gone. Other outputs (a file, a terminal)
    // report nothing, or POLLHUP or POLLNVAL for good: then standard output
    // is watched no more, or the poll would return at once forever.
    if (watch_output.load()) fds[n++] = {STDOUT_FILENO, 0, 0};
    if (n == 0) {
      // Nothing to watch: nothing can come.
      if (timeout_ms >= 0) return std::nullopt;
      (void)::pause();
      continue;
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) continue;  // EINTR; nothing else is expected
    if (ready == 0) return std::nullopt;
    if (suspend_at < n && suspend_at != output_at && fds[suspend_at].revents != 0) {
      signalfd_siginfo info{};
      if (::read(suspend_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return Event::kSuspend;
    }
    if (output_at < n && fds[output_at].revents != 0) {
      // Reported once; the caller records it with output_lost().
      watch_output.store(false);
      if (fds[output_at].revents & POLLERR) return Event::kOutputLost;
    }
  }
}

void output_lost() {
  {
    std::lock_guard lock(take_mutex);
    taken.store(SIGPIPE);
  }
  const uint64_t one = 1;
  if (lost_fd >= 0) (void)!::write(lost_fd, &one, sizeof one);
}

void suspend_self() {
  // SIGTSTP with its default action, delivered to this thread alone while
  // it is unblocked here: the whole process stops, and goes on past the
  // raise once it is continued.
  struct sigaction old_action {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(SIGTSTP, &default_action, &old_action);
  const sigset_t just_this = signals({SIGTSTP});
  sigset_t old_mask;
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, &old_mask);
  (void)::raise(SIGTSTP);
  (void)::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  (void)::sigaction(SIGTSTP, &old_action, nullptr);
}

void end_by_stop() {
  const int sig = take();
  // What the C library holds for standard output and standard error goes
  // out first, unless another thread holds the stream: it may be blocked
  // writing to a reader that does not read, and the stop must not wait.
  for (FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) == 0) {
      (void)::fflush_unlocked(stream);
      ::funlockfile(stream);
    }
  }
  if (sig != 0) {
    // End as that signal ends a program: unblocking it with the default
    // action delivers it (a stop is pending again; SIGPIPE is raised).
    (void)std::signal(sig, SIG_DFL);
    const sigset_t just_this = signals({sig});
    (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    (void)::raise(sig);
  }
  std::_Exit(128 + (sig != 0 ? sig : SIGTERM));
}

}  // namespace proc
