// POSIX runner: posix_spawnp with three close-on-exec pipes, one poll loop
// that drains standard output and standard error while it watches for a stop
// and the caller's deadline, then the wait.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "byte_sink.h"
#include "runner.h"
#include "stop.h"
#include "stop_handle.h"

extern char** environ;

namespace proc {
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
  // Lets go of the lock and waits for the end of the program, which the
  // stop brings.
  [[noreturn]] static void hold(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    wait_for_the_end();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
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

// Milliseconds from now to `deadline` for poll(), rounded up so that a
// timeout means the deadline has passed; -1 for no deadline.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

RunOutput status_of(const siginfo_t& info) {
  RunOutput output;
  if (info.si_code == CLD_EXITED) {
    output.status = info.si_status;
  } else {
    output.signal = Signal{info.si_status, info.si_code == CLD_DUMPED};
  }
  return output;
}

}  // namespace

struct Child::State_ {
  pid_t pid = -1;
  Clock::time_point started;
  Fd out, err;  // our read ends; reset at end of file
  Fd process;   // a pidfd, opened when the wait for the exit must watch too
  // Guards the sinks' bookkeeping, which tail() reads from other threads; the
  // bytes a read() puts beyond what is committed are the owner's alone.
  mutable std::mutex mutex;
  ByteSink out_sink, err_sink;
  std::error_code error;
  RunOutput output;
  bool reaped = false;
  bool done = false;

  const ByteSink& sink(Stream stream) const { return stream == Stream::kStdout ? out_sink : err_sink; }
  void fail(std::error_code ec) {
    if (!error) error = ec;
    // Close our read ends, so a child still writing gets EPIPE instead of
    // blocking its exit forever.
    out.reset();
    err.reset();
  }
};

Child::Child() : state_(std::make_unique<State_>()) {}

Child::~Child() {
  State_& s = *state_;
  if (s.pid <= 0 || s.reaped) return;
  (void)::kill(-s.pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  live_children().ended(s.pid);
  while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::error_code Child::start(const Command& command) {
  State_& s = *state_;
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
  live_children().starting();
  // glibc reports a failed exec through the return value, so a missing
  // program is an error here rather than a child that exits with 127.
  int rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  live_children().started(rc == 0 ? pid : -1);
  if (rc != 0) return {rc, std::system_category()};
  s.pid = pid;
  s.started = Clock::now();
  // The child has its copies; ours must go, or the reads never end. Nothing
  // is ever written to the child: from now on it reads end of input.
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  return {};
}

Child::State Child::wait_until(Clock::time_point deadline, bool watch_stop) {
  State_& s = *state_;
  if (s.done) return State::kEnded;
  const int stop = watch_stop ? stop_fd() : -1;
  while (s.out.get() >= 0 || s.err.get() >= 0) {
    pollfd fds[3];
    Fd* polled[2];
    nfds_t n = 0;
    for (Fd* fd : {&s.out, &s.err}) {
      if (fd->get() < 0) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      polled[n++] = fd;
    }
    const nfds_t streams = n;
    if (stop >= 0) fds[n++] = {stop, POLLIN, 0};
    const int ready = ::poll(fds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      s.fail(last_error());
      break;
    }
    if (ready == 0) return State::kRunning;
    if (streams < n && fds[streams].revents != 0) return State::kStopped;
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      ByteSink& sink = polled[i] == &s.out ? s.out_sink : s.err_sink;
      std::pair<char*, size_t> space;
      {
        std::lock_guard lock(s.mutex);
        space = sink.space();
      }
      if (space.first == nullptr) {
        s.fail(std::make_error_code(std::errc::not_enough_memory));
        break;
      }
      const ssize_t got = ::read(fds[i].fd, space.first, space.second);
      if (got > 0) {
        std::lock_guard lock(s.mutex);
        sink.commit(static_cast<size_t>(got));
      } else if (got == 0) {
        polled[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        s.fail(last_error());
        break;
      }
    }
  }

  // Both streams are closed; the child may still run (it closed them, or a
  // read failed). A stop or the deadline must still reach the caller then,
  // which a pidfd lets the wait watch; without one the wait is plain.
#ifdef SYS_pidfd_open
  if ((stop >= 0 || deadline != Clock::time_point::max()) && s.process.get() < 0) {
    s.process = Fd(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
  }
  while (s.process.get() >= 0) {
    pollfd fds[2] = {{s.process.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, stop >= 0 ? 2 : 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return State::kRunning;
    if (ready > 0 && fds[0].revents == 0) return State::kStopped;
    break;
  }
#endif
  // Until the child is reaped its pid, and so its group id, cannot name
  // another process: the set of live children lets it go first.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  live_children().ended(s.pid);
  int wstatus = 0;
  while (::waitpid(s.pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      s.fail(last_error());
      break;
    }
  }
  s.reaped = true;
  s.output.status = -1;
  s.output.signal.reset();
  if (WIFEXITED(wstatus)) {
    s.output.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.output.signal = Signal{WTERMSIG(wstatus), WCOREDUMP(wstatus) != 0};
  }
  {
    std::lock_guard lock(s.mutex);
    s.out_sink.drain_into(s.output.stdout_);
    s.err_sink.drain_into(s.output.stderr_);
  }
  s.process.reset();
  s.done = true;
  return State::kEnded;
}

std::error_code Child::error() const { return state_->error; }

RunOutput& Child::output() { return state_->output; }

long Child::pid() const { return state_->pid; }

Clock::time_point Child::started_at() const { return state_->started; }

size_t Child::bytes_written(Stream stream) const {
  std::lock_guard lock(state_->mutex);
  if (state_->done) return (stream == Stream::kStdout ? state_->output.stdout_ : state_->output.stderr_).size();
  return state_->sink(stream).size();
}

std::string Child::tail(Stream stream, size_t max_bytes) const {
  std::lock_guard lock(state_->mutex);
  if (state_->done) {
    const std::string& all = stream == Stream::kStdout ? state_->output.stdout_ : state_->output.stderr_;
    return all.substr(all.size() - std::min(all.size(), max_bytes));
  }
  return state_->sink(stream).tail(max_bytes);
}

std::optional<RunOutput> Child::ended_early() const {
  const State_& s = *state_;
  if (s.pid <= 0 || s.done) return std::nullopt;
  // WNOWAIT leaves the child to be reaped by its owner.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != s.pid) {
    return std::nullopt;
  }
  return status_of(info);
}

std::vector<long> Child::stream_holders() const {
  std::vector<ino_t> pipes;
  for (const Fd* fd : {&state_->out, &state_->err}) {
    struct stat st;
    if (fd->get() >= 0 && ::fstat(fd->get(), &st) == 0) pipes.push_back(st.st_ino);
  }
  std::vector<long> holders;
  if (pipes.empty()) return holders;
  // Both ends of a pipe share its inode, which /proc shows as "pipe:[N]".
  std::vector<std::string> names;
  for (ino_t ino : pipes) names.push_back("pipe:[" + std::to_string(ino) + "]");
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return holders;
  const pid_t self = ::getpid();
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    bool holds = false;
    // cppcheck-suppress readdirCalled
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      const ssize_t n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<size_t>(n));
      holds = holds || std::find(names.begin(), names.end(), link) != names.end();
    }
    ::closedir(fds);
    if (holds) holders.push_back(pid);
  }
  ::closedir(procs);
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::string describe_status(const RunOutput& output) {
  if (!output.signal) return std::to_string(output.status);
  std::string text = std::to_string(output.status) + " (killed by signal " + std::to_string(output.signal->number);
  if (const char* abbrev = ::sigabbrev_np(output.signal->number)) text += ", SIG" + std::string(abbrev);
  if (output.signal->core_dumped) text += ", core dumped";
  return text + ")";
}

void end_all_children() { live_children().end_all(); }

bool found_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs(path);
  for (size_t begin = 0; begin <= dirs.size();) {
    size_t end = dirs.find(':', begin);
    if (end == std::string_view::npos) end = dirs.size();
    // An empty entry is the current directory, as for posix_spawnp.
    std::string dir(dirs.substr(begin, end - begin));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

}  // namespace proc
