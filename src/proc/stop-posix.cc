#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "proc/stop.h"
#include "status_text.h"
#include "stop_handle.h"

namespace proc {
namespace {

sigset_t signals(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : numbers) sigaddset(&set, sig);
  return set;
}

// The descriptors, made once by watch_for_stop (-1 until then) and only
// read afterwards. signal_fd is readable while a stop signal is pending,
// suspend_fd while a SIGTSTP is: apart, so that a Ctrl-Z never looks like a
// stop. begun_fd is set (and readable from then on) once a stop has been
// taken, so that every wait wakes and sees it. stop_set is what the runner
// polls: an epoll set of all three and of standard output, which reports an
// error once a pipe's reader has gone.
int signal_fd = -1;
int suspend_fd = -1;
int begun_fd = -1;
int stop_set = -1;

// The one record of a stop under way: set once, by the first caller to take
// one.
std::mutex take_mutex;
std::optional<Stop> taken;
std::atomic<bool> begun{false};
// Whether standard output is still in stop_set (see next_event).
std::atomic<bool> watch_output{false};

// Makes `stop` the stop under way, unless one is already; true when it did.
bool take(const Stop& stop) {
  std::lock_guard lock(take_mutex);
  if (taken) return false;
  taken = stop;
  begun.store(true);
  const uint64_t one = 1;
  if (begun_fd >= 0) (void)!::write(begun_fd, &one, sizeof one);
  return true;
}

void stop_watching_output() {
  if (watch_output.exchange(false)) (void)::epoll_ctl(stop_set, EPOLL_CTL_DEL, STDOUT_FILENO, nullptr);
}

}  // namespace

int stop_fd() { return stop_set; }

std::string Stop::name() const {
  if (cause == Cause::kLostReader) return "SIGPIPE";
  const std::string text = signal_name(signal);
  return text.empty() ? "signal " + std::to_string(signal) : text;
}

void watch_for_stop() {
  // The signals stay blocked in every thread and are read from signalfds,
  // which the runner and next_event() watch. The library starts no thread
  // for them. Children start with an empty mask and SIGPIPE at its default
  // (see the runner).
  (void)std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stops = signals({SIGINT, SIGTERM, SIGHUP});
  const sigset_t suspend = signals({SIGTSTP});
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  begun_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_set = ::epoll_create1(EPOLL_CLOEXEC);
  const auto add = [](int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return fd >= 0 && stop_set >= 0 && ::epoll_ctl(stop_set, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!add(signal_fd) || !add(begun_fd)) {
    // Without a way to hear of it, a stop acts at once, as it would anyway.
    (void)::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    signal_fd = -1;
    stop_set = -1;
    return;
  }
  // No events asked for: a pipe's write end reports an error on its own
  // once the last reader has gone. Outputs that cannot be watched (a file,
  // /dev/null) are refused here, and never tell of a lost reader anyway.
  epoll_event output{};
  output.data.fd = STDOUT_FILENO;
  watch_output.store(::epoll_ctl(stop_set, EPOLL_CTL_ADD, STDOUT_FILENO, &output) == 0);
  if (::pthread_sigmask(SIG_BLOCK, &suspend, nullptr) != 0) return;
  suspend_fd = ::signalfd(-1, &suspend, SFD_NONBLOCK | SFD_CLOEXEC);
  // The runner's wait returns for a Ctrl-Z too, so that the program can
  // carry it out between two waits.
  if (!add(suspend_fd)) {
    if (suspend_fd >= 0) ::close(suspend_fd);
    suspend_fd = -1;
    (void)::pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
  }
}

std::optional<Event> next_event(int timeout_ms) {
  while (!begun.load()) {
    pollfd fds[3];
    nfds_t n = 0;
    if (signal_fd >= 0) fds[n++] = {signal_fd, POLLIN, 0};
    const nfds_t suspend_at = n;
    if (suspend_fd >= 0) fds[n++] = {suspend_fd, POLLIN, 0};
    const nfds_t output_at = n;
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
    signalfd_siginfo info{};
    if (signal_fd >= 0 && fds[0].revents != 0 &&
        ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const Stop stop{Stop::Cause::kSignal, static_cast<int>(info.ssi_signo)};
      if (take(stop)) return Event{Event::Kind::kStop, stop};
      return std::nullopt;
    }
    if (suspend_at < output_at && fds[suspend_at].revents != 0 &&
        ::read(suspend_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return Event{Event::Kind::kSuspend, {}};
    }
    if (output_at < n && fds[output_at].revents != 0) {
      // Told once: an error stays, and so would a terminal's hang-up. Only
      // an error is a lost reader.
      stop_watching_output();
      if (fds[output_at].revents & POLLERR) {
        if (std::optional<Stop> stop = take_lost_reader()) return Event{Event::Kind::kStop, *stop};
        return std::nullopt;
      }
    }
    // Another thread read what woke this one; with no timeout, wait again.
    if (timeout_ms >= 0) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Stop> take_lost_reader() {
  const Stop stop{Stop::Cause::kLostReader, SIGPIPE};
  if (!take(stop)) return std::nullopt;
  stop_watching_output();
  return stop;
}

std::optional<Stop> stop_begun() {
  if (!begun.load()) return std::nullopt;
  std::lock_guard lock(take_mutex);
  return taken;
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
  const std::optional<Stop> stop = stop_begun();
  const int sig = stop ? stop->signal : SIGTERM;
  // End as that signal ends a program: unblocked with its default action,
  // it is delivered to this thread at once (SIGPIPE, ignored until now, too).
  (void)std::signal(sig, SIG_DFL);
  const sigset_t just_this = signals({sig});
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace proc
