// POSIX runner: posix_spawn of the program find_program() found, with three
// close-on-exec pipes, one poll loop that drains standard output and
// standard error while it watches for a stop and the caller's deadline, then
// the wait, then whatever the child left in its process group.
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
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "byte_sink.h"
#include "capture.h"
#include "proc/runner.h"
#include "process_walk.h"
#include "status_text.h"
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
    // A session of its own, so a group of its own too, which takes in
    // everything the child starts: end() and the end of a run reach a
    // pipeline's programs. A session, not just a group: the child then has
    // no controlling terminal, so it cannot open /dev/tty to make itself
    // the terminal's foreground group (which would take Ctrl-C, Ctrl-\ and
    // Ctrl-Z away from the program that runs it) or write to the terminal
    // past that program's escaping.
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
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

// How a child ended, from what the wait for it says: the one place where
// an exit is told from a signal.
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::killed(Signal{info.si_status, info.si_code == CLD_DUMPED});
}

// Ends what is left in the process group `pgid` once its leader, the child,
// has been reaped, and returns how many of this user's processes that was.
// The group id is safe to signal here although the leader's pid is free
// again: Linux hands out no pid that is still some group's id, so while any
// member lives the id names this group and no other. Only once the group is
// empty could the id come back, and pids are handed out in a cycle, so not
// before the counter has gone round pid_max (4 million by default) within
// the few microseconds between the reap and these calls.
size_t end_group_leftovers(pid_t pgid) {
  // The common case, a child that left nothing: one system call.
  if (pgid <= 0 || (::kill(-pgid, 0) != 0 && errno == ESRCH)) return 0;
  const size_t running = running_members_of_group(pgid).size();
  if (::kill(-pgid, SIGKILL) != 0) return 0;
  return running;
}

// One output stream: the first Command::capture_limit bytes in a ByteSink,
// the rest counted and dropped but for its last bytes. Reads go straight
// into one or the other, so a child writing without end is drained as fast
// as one that stays under the limit, in memory of the limit plus one block.
struct Capture {
  ByteSink kept;
  OverflowRing overflow;
  size_t limit = kDefaultCaptureLimit;

  // Where the next read goes; empty only when memory ran out.
  std::pair<char*, size_t> space() {
    if (kept.size() >= limit) return overflow.space();
    const auto [data, size] = kept.space();
    return {data, std::min(size, limit - kept.size())};
  }
  void commit(size_t n) {
    if (kept.size() >= limit) {
      overflow.commit(n);
    } else {
      kept.commit(n);
    }
  }
};

}  // namespace

struct Child::State_ {
  pid_t pid = -1;  // also the id of the child's process group
  Clock::time_point started;
  Fd out, err;  // our read ends; reset at end of file
  Fd process;   // a pidfd, opened when the wait for the exit must watch too
  // Guards the captures' bookkeeping, which tail() reads from other threads
  // (the bytes a read() puts beyond what is committed are the owner's
  // alone), and `reaped`, so that end() never signals a group id once the
  // child is reaped and the id may name another group.
  mutable std::mutex mutex;
  Capture out_capture, err_capture;
  std::error_code error;
  RunOutput output;
  bool reaped = false;
  bool done = false;

  const Capture& capture(Stream stream) const { return stream == Stream::kStdout ? out_capture : err_capture; }
  const std::string& kept(Stream stream) const { return stream == Stream::kStdout ? output.stdout_ : output.stderr_; }
  void fail(std::error_code ec) {
    if (!error) error = ec;
    // Close our read ends, so a child still writing gets EPIPE instead of
    // blocking its exit forever.
    out.reset();
    err.reset();
  }
  // Reads what `fd` holds into `capture`; false when that failed (in
  // `error`). End of file closes `fd`.
  bool read_into(Capture& capture, Fd& fd) {
    std::pair<char*, size_t> space;
    {
      std::lock_guard lock(mutex);
      space = capture.space();
    }
    if (space.first == nullptr) {
      fail(std::make_error_code(std::errc::not_enough_memory));
      return false;
    }
    const ssize_t got = ::read(fd.get(), space.first, space.second);
    if (got > 0) {
      std::lock_guard lock(mutex);
      capture.commit(static_cast<size_t>(got));
    } else if (got == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      fail(last_error());
      return false;
    }
    return true;
  }
  // Drains both streams until both are closed (or a read fails, in
  // `error`); returns early with kRunning at the deadline, or kStopped when
  // `stop` is readable.
  std::optional<Child::State> drain(Clock::time_point deadline, int stop) {
    while (out.get() >= 0 || err.get() >= 0) {
      pollfd fds[3];
      Fd* polled[2];
      nfds_t n = 0;
      for (Fd* fd : {&out, &err}) {
        if (fd->get() < 0) continue;
        fds[n] = {fd->get(), POLLIN, 0};
        polled[n++] = fd;
      }
      const nfds_t streams = n;
      if (stop >= 0) fds[n++] = {stop, POLLIN, 0};
      const int ready = ::poll(fds, n, poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail(last_error());
        return std::nullopt;
      }
      if (ready == 0) return Child::State::kRunning;
      if (streams < n && fds[streams].revents != 0) return Child::State::kStopped;
      for (nfds_t i = 0; i < streams; ++i) {
        if (fds[i].revents != 0 && !read_into(polled[i] == &out ? out_capture : err_capture, *polled[i])) {
          return std::nullopt;
        }
      }
    }
    return std::nullopt;
  }

  // Both streams are closed; the child may still run (it closed them, or a
  // read failed). A stop or the deadline must still reach the caller then,
  // which a pidfd lets the wait watch; without one the wait is plain.
  std::optional<Child::State> wait_for_exit(Clock::time_point deadline, int stop) {
#ifdef SYS_pidfd_open
    if ((stop >= 0 || deadline != Clock::time_point::max()) && process.get() < 0) {
      process = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    while (process.get() >= 0) {
      pollfd fds[2] = {{process.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      const int ready = ::poll(fds, stop >= 0 ? 2 : 1, poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Child::State::kRunning;
      if (ready > 0 && fds[0].revents == 0) return Child::State::kStopped;
      break;
    }
#endif
    return std::nullopt;
  }
  // Signals the child's process group, unless the child is reaped.
  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    // pid > 0: kill(-pid) with pid 0 or -1 would name our own group or
    // every process we may signal.
    if (pid > 0 && !reaped) (void)::kill(-pid, sig);
  }
  // Waits for the child's exit and collects it. Until the child is reaped
  // its pid, and so its group id, cannot name another process; the wait
  // that reaps happens under the mutex, so end() signals before it or not
  // at all. How it ended; nothing when the wait failed (see `error`).
  std::optional<ExitStatus> reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    reaped = true;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0) {
      if (errno != EINTR) {
        if (!error) error = last_error();
        return std::nullopt;
      }
    }
    return status_of(info);
  }
};

Child::Child() : state_(std::make_unique<State_>()) {}

Child::~Child() {
  State_& s = *state_;
  if (s.pid <= 0 || s.done) return;
  s.signal_group(SIGKILL);
  (void)s.reap();
}

std::error_code Child::start(const Command& command) {
  State_& s = *state_;
  std::string path;
  if (std::error_code ec = find_program(command.program, path)) return ec;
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

  // argv[0] is the program as the caller named it, as a shell passes it.
  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(arg_strings);
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = -1;
  // glibc reports a failed exec through the return value, so a missing
  // interpreter is an error here rather than a child that exits with 127.
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return {rc, std::system_category()};
  s.pid = pid;
  s.started = Clock::now();
  for (Capture* capture : {&s.out_capture, &s.err_capture}) {
    capture->limit = command.capture_limit;
    capture->kept.set_limit(command.capture_limit);
  }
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
  if (const std::optional<State> early = s.drain(deadline, stop)) return *early;
  if (const std::optional<State> early = s.wait_for_exit(deadline, stop)) return *early;
  // A failed wait (in error()) leaves the status unknown.
  if (const std::optional<ExitStatus> status = s.reap()) s.output.status = *status;
  {
    std::lock_guard lock(s.mutex);
    s.out_capture.kept.drain_into(s.output.stdout_);
    s.err_capture.kept.drain_into(s.output.stderr_);
    s.output.stdout_overflow = {s.out_capture.overflow.dropped(), s.out_capture.overflow.last()};
    s.output.stderr_overflow = {s.err_capture.overflow.dropped(), s.err_capture.overflow.last()};
    s.done = true;
  }
  s.process.reset();
  return State::kEnded;
}

size_t Child::end_leftovers() {
  const State_& s = *state_;
  return s.done ? end_group_leftovers(s.pid) : 0;
}

std::error_code Child::error() const { return state_->error; }

RunOutput& Child::output() { return state_->output; }

void Child::end() { state_->signal_group(SIGKILL); }

void Child::suspend() { state_->signal_group(SIGSTOP); }

void Child::resume() { state_->signal_group(SIGCONT); }

long Child::pid() const { return state_->pid; }

Clock::time_point Child::started_at() const { return state_->started; }

uint64_t Child::bytes_written(Stream stream) const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  const Capture& capture = s.capture(stream);
  return (s.done ? s.kept(stream).size() : capture.kept.size()) + capture.overflow.dropped();
}

std::string Child::tail(Stream stream, size_t max_bytes) const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  const Capture& capture = s.capture(stream);
  return stream_tail(max_bytes, capture.overflow, [&](size_t n) {
    if (!s.done) return capture.kept.tail(n);
    const std::string& all = s.kept(stream);
    return all.substr(all.size() - std::min(all.size(), n));
  });
}

std::optional<ExitStatus> Child::ended_early() const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.pid <= 0 || s.reaped) return std::nullopt;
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
  const pid_t self = ::getpid();
  for (long pid : all_pids()) {
    if (pid == self) continue;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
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
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::string exit_code_text(int32_t code) { return std::to_string(code); }

std::string signal_name(int number) {
  const char* abbrev = ::sigabbrev_np(number);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "";
}

std::error_code find_program(std::string_view program, std::string& path) {
  // The checks execve makes, so that the error is the one a start would get.
  const auto check = [](const std::string& candidate) -> std::error_code {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (::access(candidate.c_str(), X_OK) != 0) return std::make_error_code(std::errc::permission_denied);
    return {};
  };
  if (program.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (program.find('/') != std::string_view::npos) {
    path = program;
    return check(path);
  }
  std::string dirs;
  if (const char* value = std::getenv("PATH")) {
    dirs = value;
  } else {
    // What posix_spawnp and execvp search with PATH unset.
    dirs.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!dirs.empty()) dirs.resize(::confstr(_CS_PATH, dirs.data(), dirs.size()) - 1);
  }
  // As execvp: a later directory may still hold a program of that name, so
  // a file that is no program only decides the error when none is found.
  std::error_code found_but_not_a_program;
  for (size_t begin = 0; begin <= dirs.size();) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the working directory.
    std::string dir = dirs.substr(begin, end - begin);
    begin = end + 1;
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
    const std::error_code ec = check(candidate);
    if (!ec) {
      path = candidate;
      return {};
    }
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        (!found_but_not_a_program || ec == std::errc::permission_denied)) {
      found_but_not_a_program = ec;
    }
  }
  return found_but_not_a_program ? found_but_not_a_program : std::make_error_code(std::errc::no_such_file_or_directory);
}

namespace {

// The interpreter a script's "#!" line names, read as the system reads it:
// from after the "#!" and any blanks up to the next blank, tab or line
// feed. A carriage return is part of the name, as it is to the system: a
// script saved with Windows line ends names "/bin/sh\r". Nothing when
// `path` does not start with "#!".
std::optional<std::string> interpreter_of(const std::string& path) {
  char head[256] = {};
  std::ifstream(path, std::ios::binary).read(head, sizeof head - 1);
  const std::string_view text(head);
  if (!text.starts_with("#!")) return std::nullopt;
  const std::string_view line = text.substr(2, text.find('\n') - 2);
  const size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string();
  return std::string(line.substr(begin, line.find_first_of(" \t", begin) - begin));
}

// What to add to a failed start's text when the program found at `path` is
// a script whose interpreter does not exist; "" otherwise.
std::string missing_interpreter(const std::string& path) {
  const std::optional<std::string> interpreter = interpreter_of(path);
  struct stat st;
  if (!interpreter || interpreter->empty() || ::stat(interpreter->c_str(), &st) == 0) return "";
  std::string note = " (its #! line names '" + *interpreter + "', which does not exist";
  if (interpreter->ends_with('\r')) {
    note += "; the line ends in a carriage return, as in a script saved with Windows line ends";
  }
  return note + ")";
}

}  // namespace

std::string start_error_text(std::string_view program, std::error_code ec) {
  std::string text = ec.message();
  if (ec != std::errc::no_such_file_or_directory) return text;
  std::string path;
  if (find_program(program, path)) {
    // Not found: a bare name that is a file here was meant as ./name.
    struct stat st;
    if (!program.empty() && program.find('/') == std::string_view::npos &&
        ::stat(std::string(program).c_str(), &st) == 0) {
      text += " (a name without '/' is searched for on PATH; write ./" + std::string(program) +
              " for the one in the working directory)";
    }
    return text;
  }
  // Found, yet the start found nothing: the interpreter of its #! line.
  return text + missing_interpreter(path);
}

std::string start_problem(std::string_view program) {
  std::string path;
  if (const std::error_code ec = find_program(program, path)) return start_error_text(program, ec);
  // A script is found, and then its start fails when its interpreter is
  // missing: say so now, as the start would.
  const std::string missing = missing_interpreter(path);
  return missing.empty() ? "" : std::make_error_code(std::errc::no_such_file_or_directory).message() + missing;
}

}  // namespace proc
