#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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
// read afterwards: what hearing signals needs, and nothing else. signal_fd
// is readable while a stop signal is pending, suspend_fd while a SIGTSTP
// is: apart, so that a Ctrl-Z never looks like a stop. wake_fd becomes
// readable for good once the program calls wake_every_waiter(). stop_set is
// what the waits poll: an epoll set of all three and of standard output,
// which reports an error once a pipe's reader has gone.
int signal_fd = -1;
int suspend_fd = -1;
int wake_fd = -1;
int stop_set = -1;
// Whether standard output is still in stop_set: a lost reader is told once.
std::atomic<bool> watch_output{false};

void stop_watching_output() {
  if (watch_output.exchange(false)) (void)::epoll_ctl(stop_set, EPOLL_CTL_DEL, STDOUT_FILENO, nullptr);
}

// A program started with 0, 1 or 2 closed would hand those numbers to the
// first descriptors it opens: a signalfd on 1 would take the program's own
// output for it. Each closed one is opened on the null device, in order, so
// each open gets the lowest free number, which is that one.
void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// Whether the system says another process sent the signal with kill() (or
// sigqueue, tgkill), so that its pid means something.
bool sent_by_a_process(const signalfd_siginfo& info) {
  const auto code = static_cast<int>(info.ssi_code);
  return code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
}

}  // namespace

int stop_fd() { return stop_set; }

Stop Stop::lost_reader() { return {Cause::kLostReader, SIGPIPE, 0}; }

std::string Stop::name() const {
  if (cause == Cause::kLostReader) return "SIGPIPE";
  const std::string text = signal_name(signal);
  return text.empty() ? "signal " + std::to_string(signal) : text;
}

void watch_for_stop() {
  open_closed_standard_streams();
  // An ignored SIGCHLD is inherited across exec, and with it the system
  // reaps every child itself: each wait would fail with ECHILD.
  (void)std::signal(SIGCHLD, SIG_DFL);
  // The signals stay blocked in every thread and are read from signalfds,
  // which the runner and next_event() watch. The library starts no thread
  // for them. Children start with an empty mask and SIGPIPE at its default
  // (see the runner).
  (void)std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stops = signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  const sigset_t suspend = signals({SIGTSTP});
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_set = ::epoll_create1(EPOLL_CLOEXEC);
  const auto add = [](int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return fd >= 0 && stop_set >= 0 && ::epoll_ctl(stop_set, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!add(signal_fd) || !add(wake_fd)) {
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
  for (;;) {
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
      const long sender = sent_by_a_process(info) ? static_cast<long>(info.ssi_pid) : 0;
      return Event{Event::Kind::kStop, {Stop::Cause::kSignal, static_cast<int>(info.ssi_signo), sender}};
    }
    if (suspend_at < output_at && fds[suspend_at].revents != 0 &&
        ::read(suspend_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return Event{Event::Kind::kSuspend, {}};
    }
    if (output_at < n && fds[output_at].revents != 0) {
      // Told once: an error stays, and so would a terminal's hang-up. Only
      // an error is a lost reader.
      stop_watching_output();
      if (fds[output_at].revents & POLLERR) return Event{Event::Kind::kStop, Stop::lost_reader()};
    }
    // Another thread read what woke this one; with no timeout, wait again.
    if (timeout_ms >= 0) return std::nullopt;
  }
}

void wake_every_waiter() {
  const uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  // A lost reader that comes now is no news.
  stop_watching_output();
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

void end_by(const Stop& stop) {
  const int sig = stop.signal > 0 ? stop.signal : SIGTERM;
  if (sig == SIGQUIT) {
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
  }
  // End as that signal ends a program: unblocked with its default action,
  // it is delivered to this thread at once (SIGPIPE, ignored until now, too).
  (void)std::signal(sig, SIG_DFL);
  const sigset_t just_this = signals({sig});
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace proc
