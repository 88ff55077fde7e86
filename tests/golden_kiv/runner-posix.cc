// POSIX runner: posix_spawnp with three close-on-exec pipes, one poll loop
// that drains standard output and standard error, then the wait.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "byte_sink.h"
#include "runner.h"

extern char** environ;

namespace golden {
namespace {

constexpr int kPipeSize = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Pipes are born close-on-exec, so a child started at the same moment by
// another thread can never inherit one of our ends and keep a reader waiting
// for an end of file that never comes. Only the dup2 in the child clears the
// flag, and only on the child's own 0, 1 and 2.
std::error_code make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  // If the test program runs with a standard stream closed, pipe2 may hand
  // out 0, 1 or 2; dup2 onto the same number would leave it close-on-exec.
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return last_error();
    *end = Fd(moved);
  }
  return {};
}

// The children run_command is waiting for. Each leads a process group of its
// own, so a run stopped from outside ends a bash pipeline's programs along
// with bash. Once the stop has begun, no thread gets past the runner again:
// a scenario that went on after its child was ended could finish the
// program with a verdict before the stop ends it by its signal.
class LiveChildren {
 public:
  // Before a start.
  void starting() {
    std::unique_lock lock(mutex_);
    if (ending_) hold(lock);
    ++starting_;
  }
  // After a start, `pid` < 0 when it failed. A child that slipped past
  // end_all() is ended here.
  void started(pid_t pid) {
    std::unique_lock lock(mutex_);
    --starting_;
    if (starting_ == 0) idle_.notify_all();
    if (!ending_) {
      if (pid > 0) pids_.insert(pid);
      return;
    }
    if (pid > 0) (void)::kill(-pid, SIGKILL);
    hold(lock);
  }
  // Once the child has ended and before it is reaped: until then its pid,
  // and so its group id, cannot name another process.
  void ended(pid_t pid) {
    std::unique_lock lock(mutex_);
    pids_.erase(pid);
    if (ending_) hold(lock);
  }
  void end_all() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    for (pid_t pid : pids_) (void)::kill(-pid, SIGKILL);
    // A start under way ends its own child in started(); give it the moment
    // it needs, but never hang a stop on it.
    idle_.wait_for(lock, std::chrono::seconds(1), [this] { return starting_ == 0; });
  }

 private:
  // Waits for the end of the program, which the stop brings.
  [[noreturn]] void hold(std::unique_lock<std::mutex>& lock) {
    for (;;) never_.wait(lock);
  }

  std::mutex mutex_;
  std::condition_variable idle_, never_;
  std::set<pid_t> pids_;
  int starting_ = 0;
  bool ending_ = false;
};

// Never destroyed: a stop may come while the program exits.
LiveChildren& live_children() {
  static auto* children = new LiveChildren;
  return *children;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int init(int in, int out, int err) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err, 2)) return rc;
    // The test program may ignore SIGPIPE or block signals; the tool must
    // start with the defaults a shell would give it.
    sigset_t set;
    sigemptyset(&set);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &set)) return rc;
    sigaddset(&set, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &set)) return rc;
    // A group of its own (see LiveChildren).
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// See stop_when_readable().
std::atomic<int> stop_fd{-1};
std::atomic<void (*)()> stop_action{nullptr};

// Appends the stop's descriptor to `fds` when there is one; returns its index.
nfds_t watch_stop(pollfd* fds, nfds_t& n) {
  const int fd = stop_fd.load();
  if (fd < 0) return n;
  fds[n] = {fd, POLLIN, 0};
  return n++;
}

// The stop returns at once when nothing is pending.
void check_for_stop() {
  if (void (*stop)() = stop_action.load()) stop();
}

// Reads both pipes until both reach end of file, whichever fills first.
std::error_code drain(Fd& out, Fd& err, ByteSink& out_sink, ByteSink& err_sink) {
  struct Stream {
    Fd* fd;
    ByteSink* sink;
  } streams[2] = {{&out, &out_sink}, {&err, &err_sink}};
  for (;;) {
    pollfd fds[3];
    Stream* polled[2];
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      fds[n] = {s.fd->get(), POLLIN, 0};
      polled[n++] = &s;
    }
    if (n == 0) return {};
    const nfds_t streams_polled = n;
    const nfds_t stop = watch_stop(fds, n);
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (stop < n && fds[stop].revents != 0) stop_action.load()();
    for (nfds_t i = 0; i < streams_polled; ++i) {
      if (fds[i].revents == 0) continue;
      auto [buf, room] = polled[i]->sink->space();
      if (buf == nullptr) return std::make_error_code(std::errc::not_enough_memory);
      ssize_t got = ::read(fds[i].fd, buf, room);
      if (got > 0) {
        polled[i]->sink->commit(static_cast<size_t>(got));
      } else if (got == 0) {
        polled[i]->fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return last_error();
      }
    }
  }
}

// A child can close its output and go on running; a stop must still reach
// the run then. Returns once `pid` has ended (or when it cannot be watched,
// leaving the wait to the caller).
void wait_watching_for_stop(pid_t pid) {
#ifdef SYS_pidfd_open
  if (stop_fd.load() < 0) return;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) return;
  for (;;) {
    pollfd fds[2] = {{process.get(), POLLIN, 0}};
    nfds_t n = 1;
    const nfds_t stop = watch_stop(fds, n);
    if (::poll(fds, n, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (stop < n && fds[stop].revents != 0) stop_action.load()();
  }
#else
  (void)pid;
#endif
}

}  // namespace

std::string describe_status(const RunOutput& output) {
  if (!output.signal) return std::to_string(output.status);
  std::string text = std::to_string(output.status) + " (killed by signal " + std::to_string(output.signal->number);
  if (const char* abbrev = ::sigabbrev_np(output.signal->number)) text += ", SIG" + std::string(abbrev);
  if (output.signal->core_dumped) text += ", core dumped";
  return text + ")";
}

void end_all_children() { live_children().end_all(); }

void stop_when_readable(int fd, void (*stop)()) {
  stop_action.store(stop);
  stop_fd.store(fd);
}

std::error_code run_command(const Command& command, RunOutput& output) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (std::error_code ec = make_pipe(*p)) return ec;
  }

  // A child that writes a lot gets a pipe of the largest size allowed
  // without privileges: a sixteenth of the wake-ups and reads it would need
  // with the default 64 KiB. Failing that, the default pipe does the job.
  for (Pipe* p : {&out, &err}) (void)::fcntl(p->read.get(), F_SETPIPE_SZ, kPipeSize);

  SpawnSetup setup;
  if (int rc = setup.init(in.read.get(), out.write.get(), err.write.get())) {
    return {rc, std::system_category()};
  }

  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(arg_strings);
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = -1;
  check_for_stop();
  live_children().starting();
  // glibc reports a failed exec through the return value, so a missing
  // program is an error here rather than a child that exits with 127.
  int rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  live_children().started(rc == 0 ? pid : -1);
  // The child has its copies; ours must go, or the reads below never end.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) return {rc, std::system_category()};

  // Nothing is ever written to the child: from now on it reads end of input.
  in.write.reset();

  ByteSink out_sink, err_sink;
  std::error_code drain_error = drain(out.read, err.read, out_sink, err_sink);
  // Close our read ends before waiting, so a child still writing after a
  // failed drain gets EPIPE instead of blocking the wait forever.
  out.read.reset();
  err.read.reset();

  wait_watching_for_stop(pid);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  live_children().ended(pid);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  if (drain_error) return drain_error;

  output.status = -1;
  output.signal.reset();
  if (WIFEXITED(wstatus)) {
    output.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    output.signal = Signal{WTERMSIG(wstatus), WCOREDUMP(wstatus) != 0};
  }
  out_sink.drain_into(output.stdout_);
  err_sink.drain_into(output.stderr_);
  return {};
}

}  // namespace golden
