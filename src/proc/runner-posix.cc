// POSIX runner: a request to the process's shepherd (shepherd-posix.cc),
// which starts the program find_program() found and owns every process it
// starts; three close-on-exec pipes and a socket of the run's own to the
// shepherd; one poll loop that drains standard output and standard error
// and hears the shepherd's reports while it watches for a stop and the
// caller's deadline.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "byte_sink.h"
#include "capture.h"
#include "proc/runner.h"
#include "shepherd_wire.h"
#include "status_text.h"
#include "stop_handle.h"

extern char** environ;

namespace proc {
namespace {

constexpr int kPipeSize = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// What can go wrong with the shepherd itself, apart from the tool.
enum class ShepherdError {
  kUnavailable = 1,  // it could not be started
  kKilled,           // a signal ended it before the run was over
  kLost,             // it exited before the run was over
};

class ShepherdCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "proc.shepherd"; }
  std::string message(int value) const override {
    switch (static_cast<ShepherdError>(value)) {
      case ShepherdError::kUnavailable:
        return "the runs' shepherd (" PROC_SHEPHERD ") could not be started";
      case ShepherdError::kKilled:
        return "the run's shepherd was killed before the run was over; what the tool started may still run";
      case ShepherdError::kLost:
        return "the run's shepherd ended before the run was over; what the tool started may still run";
    }
    return "the run's shepherd failed";
  }
};

std::error_code shepherd_error(ShepherdError e) {
  static const ShepherdCategory category;
  return {static_cast<int>(e), category};
}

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

// Moves `fd` to a number of at least `lowest`, keeping it close-on-exec.
std::error_code at_least(Fd& fd, int lowest) {
  if (fd.get() >= lowest) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return last_error();
  fd = Fd(moved);
  return {};
}

struct Pipe {
  Fd read;
  Fd write;
};

// Pipes are born close-on-exec, so a child started at the same moment by
// another thread can never inherit one of our ends and keep a reader waiting
// for an end of file that never comes. The child's ends travel to the
// shepherd over a socket, which makes them its 0, 1 and 2.
std::error_code make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return {};
}

// A pair of packet sockets, close-on-exec (shepherd_wire.h).
std::error_code make_socket_pair(Fd& ours, Fd& theirs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return last_error();
  ours = Fd(fds[0]);
  theirs = Fd(fds[1]);
  return {};
}

// A start request's strings (shepherd_wire.h): the path, the argv (whose
// argv[0] is the program as the caller named it, as a shell passes it), and
// the environment: the inherited one with the command's variables set on
// top. A string ends at its first NUL, as exec would read it.
std::error_code start_strings(const Command& command, const std::string& path, std::string& strings,
                              shepherd::StartRequest& request) {
  const auto add = [&](const std::string& s) {
    strings.append(s.c_str());
    strings.push_back('\0');
  };
  add(path);
  add(command.program);
  for (const std::string& a : command.args) add(a);
  size_t envc = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    if (overridden) continue;
    strings.append(entry);
    strings.push_back('\0');
    ++envc;
  }
  for (const auto& [key, value] : command.env) add(key + "=" + value);
  envc += command.env.size();
  // Past the bound no exec would take it either.
  if (strings.size() > shepherd::kMaxStrings) return std::make_error_code(std::errc::argument_list_too_long);
  request.argc = static_cast<uint32_t>(1 + command.args.size());
  request.envc = static_cast<uint32_t>(envc);
  request.size = static_cast<uint32_t>(strings.size());
  return {};
}

// Puts `strings` in a memory file, for a request too large for one packet.
std::error_code strings_file(const std::string& strings, Fd& file) {
  file = Fd(::memfd_create("proc-start-strings", MFD_CLOEXEC));
  if (file.get() < 0) return last_error();
  for (size_t done = 0; done < strings.size();) {
    const ssize_t n = ::write(file.get(), strings.data() + done, strings.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    done += static_cast<size_t>(n);
  }
  return {};
}

// The process's shepherd: started by the first start, shared by every run
// of the process, and started again after it died. State that lives while
// runs are in flight, with one owner: this link, under its mutex.
//
// One per process. A forked child (a death test) holds the parent's copy
// of the link, which is not its own: the shepherd is the parent's child,
// and hears the parent's exit only once every copy of the control socket is
// closed. So the child drops the copy at the fork (and, should a fork go
// round the handlers, as a raw clone does, when it sees its pid is not the
// owner's) and starts a shepherd of its own when it first needs one.
class ShepherdLink {
 public:
  static ShepherdLink& get() {
    // Never destroyed: a Child may be ended from another static's
    // destructor.
    static ShepherdLink& link = *new ShepherdLink;
    return link;
  }

  // Sends a start request; `generation` tells later questions which
  // shepherd it went to.
  std::error_code send(const msghdr& msg, uint64_t& generation) {
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) forget();
    for (bool retried = false;; retried = true) {
      if (pid_ < 0) {
        if (std::error_code ec = start()) return ec;
      }
      ssize_t sent;
      while ((sent = ::sendmsg(control_.get(), &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
      }
      if (sent >= 0) {
        generation = generation_;
        return {};
      }
      const std::error_code ec = last_error();
      if (ec != std::errc::broken_pipe && ec != std::errc::connection_reset) return ec;
      // It has gone since the last start (a tool killed it): its end of the
      // socket is closed, so it is exiting. Reap it and start another.
      settle();
      if (retried) return shepherd_error(ShepherdError::kLost);
    }
  }

  // Once a run's socket closed before the run was over, which means that
  // the shepherd it went to has gone: how it went (kKilled or kLost). The
  // first question reaps it, so that the next start starts another.
  std::error_code fate(uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_ && pid_ > 0 && owner_ == ::getpid()) settle();
    const auto fate = fates_.find(generation);
    return fate != fates_.end() ? fate->second : shepherd_error(ShepherdError::kLost);
  }

  // A shepherd that something stopped (a tool's `kill -STOP $PPID`) hears
  // requests only once it goes on. It is our child and, with the mutex
  // held, not reaped; the check that it still runs is for a program that
  // ignores SIGCHLD, whose children the kernel reaps the moment they exit.
  void wake(uint64_t generation) {
    std::lock_guard lock(mutex_);
    siginfo_t info{};
    if (generation == generation_ && pid_ > 0 && owner_ == ::getpid() &&
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      (void)::kill(pid_, SIGCONT);
    }
  }

 private:
  ShepherdLink() {
    (void)::pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
                           [] {
                             get().forget();
                             get().mutex_.unlock();
                           });
  }

  // Drops a link inherited across a fork; under the mutex.
  void forget() {
    control_.reset();
    pid_ = -1;
    owner_ = ::getpid();
    ++generation_;
  }

  // Starts a shepherd; under the mutex.
  std::error_code start() {
    Fd ours, theirs;
    if (std::error_code ec = make_socket_pair(ours, theirs)) return ec;
    // The shepherd's end becomes its descriptor 3, after /dev/null is
    // opened as its 0, 1 and 2: neither may be any of those (dup2 onto the
    // same number would keep close-on-exec).
    for (Fd* end : {&ours, &theirs}) {
      if (std::error_code ec = at_least(*end, shepherd::kControlFd + 1)) return ec;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // It holds none of our streams: a program that waits for their end of
    // file (CTest) never waits for it.
    int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), shepherd::kControlFd);
    // Every signal blocked from its start, so that no signal meant for a
    // tool's helpers (`kill $PPID`, `pkill -f`) ends it before it has
    // blocked them itself; it starts each tool with none blocked.
    sigset_t set;
    sigfillset(&set);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &set);
    // The program may ignore SIGPIPE or SIGCHLD; an ignored SIGCHLD would
    // have the kernel reap the shepherd's children for it.
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGCHLD);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &set);
    // A session of its own, for the shepherd and (set by the shepherd) for
    // each tool: none has a controlling terminal, so a tool cannot open
    // /dev/tty to make itself the terminal's foreground group (which would
    // take Ctrl-C, Ctrl-\ and Ctrl-Z away from the program that runs it) or
    // write to the terminal past that program's escaping.
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(PROC_SHEPHERD), nullptr};
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, PROC_SHEPHERD, &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return shepherd_error(ShepherdError::kUnavailable);
    pid_ = pid;
    owner_ = ::getpid();
    control_ = std::move(ours);
    ++generation_;
    return {};
  }

  // Reaps a shepherd that has gone (its sockets are closed, so it is
  // exiting) and keeps how it went; under the mutex. Until it is reaped its
  // pid names no other process.
  void settle() {
    control_.reset();
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // ECHILD (the program ignores SIGCHLD, and the kernel reaped it) tells
    // nothing of how.
    fates_[generation_] =
        shepherd_error(reaped == pid_ && WIFSIGNALED(status) ? ShepherdError::kKilled : ShepherdError::kLost);
    pid_ = -1;
  }

  std::mutex mutex_;
  pid_t owner_ = -1;  // the process it serves
  pid_t pid_ = -1;    // our child, until reaped
  Fd control_;
  uint64_t generation_ = 0;  // one more for each shepherd started
  // How each shepherd that has gone went: one entry for each, a handful in
  // a process's life.
  std::map<uint64_t, std::error_code> fates_;
};

// Milliseconds from now to `deadline` for poll(), rounded up so that a
// timeout means the deadline has passed; -1 for no deadline.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// How long a wait for a report that the shepherd is about to send (the
// first one, while it spawns the tool; the last ones, once the tool's
// streams have closed) polls before it sleeps. Sleeping costs a wake-up
// when the report comes, and on a virtual machine whose idle CPUs halt
// (cpuidle driver "none") each is tens of microseconds: a run waits for two
// of them, which made the golden suite measurably slower. The spawn of a
// tool takes a few hundred microseconds; past the budget the wait sleeps.
constexpr auto kReportSpin = std::chrono::microseconds(1000);

// Polls `fd` (and `also`, when it is one) without sleeping until one is
// readable, `budget` has passed, or `deadline` has come.
void poll_briefly(int fd, int also, std::chrono::microseconds budget,
                  Clock::time_point deadline = Clock::time_point::max()) {
  const Clock::time_point until = std::min(Clock::now() + budget, deadline);
  pollfd fds[2] = {{fd, POLLIN, 0}, {also, POLLIN, 0}};
  while (::poll(fds, also >= 0 ? 2 : 1, 0) == 0 && Clock::now() < until) {
  }
}

// How the tool ended, from the wait status the shepherd reports: the one
// place where an exit is told from a signal.
ExitStatus status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return ExitStatus::exited(WEXITSTATUS(wait_status));
  return ExitStatus::killed(Signal{WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0});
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
  pid_t pid = -1;           // the tool
  uint64_t generation = 0;  // the shepherd that started it (ShepherdLink)
  bool running = false;     // started, and not yet waited for to its end
  Clock::time_point started;
  Fd out, err;  // our read ends; reset at end of file
  Fd channel;   // the run's socket to the shepherd; reset at its end
  // Guards the captures' bookkeeping, which tail() reads from other threads
  // (the bytes a read() puts beyond what is committed are the owner's
  // alone), and what the shepherd reported, which any thread may read off
  // the socket.
  mutable std::mutex mutex;
  Capture out_capture, err_capture;
  std::error_code error;
  RunOutput output;
  std::optional<ExitStatus> tool_status;  // kEnded
  std::optional<int> stopped_by;          // kStopped, until kContinued or kEnded
  std::optional<size_t> leftovers;        // kCleared: the run is over
  bool channel_ended = false;             // the shepherd's end of the socket is closed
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
  // Reads what `fd` holds into `capture`; a failure is kept in `error` and
  // closes both streams. End of file closes `fd`.
  void read_into(Capture& capture, Fd& fd) {
    std::pair<char*, size_t> space;
    {
      std::lock_guard lock(mutex);
      space = capture.space();
    }
    if (space.first == nullptr) {
      fail(std::make_error_code(std::errc::not_enough_memory));
      return;
    }
    const ssize_t got = ::read(fd.get(), space.first, space.second);
    if (got > 0) {
      std::lock_guard lock(mutex);
      capture.commit(static_cast<size_t>(got));
    } else if (got == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      fail(last_error());
    }
  }

  // Takes in what the shepherd has reported so far, without waiting; under
  // `mutex`, from any thread. The socket is closed only by the owner, under
  // the mutex, so another thread never reads a descriptor that is gone.
  void hear() {
    while (channel.get() >= 0 && !channel_ended) {
      shepherd::Message m{};
      const ssize_t got = ::recv(channel.get(), &m, sizeof m, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        channel_ended = true;  // the shepherd has exited, or is exiting
        return;
      }
      if (got != sizeof m) continue;
      switch (m.report) {
        case shepherd::Report::kStopped:
          stopped_by = m.value;
          break;
        case shepherd::Report::kContinued:
          stopped_by.reset();
          break;
        case shepherd::Report::kEnded:
          stopped_by.reset();
          tool_status = status_of(m.value);
          break;
        case shepherd::Report::kCleared:
          leftovers = static_cast<size_t>(std::max(m.value, 0));
          break;
        case shepherd::Report::kStarted:
        case shepherd::Report::kStartFailed:
          break;  // only the first message, read by start()
      }
    }
  }

  // Drains both streams and the shepherd's reports until all three are
  // closed; returns early with kRunning at the deadline, or kStopped when
  // `stop` is readable.
  std::optional<Child::State> drain(Clock::time_point deadline, int stop) {
    bool spun = false;
    while (out.get() >= 0 || err.get() >= 0 || channel.get() >= 0) {
      // The streams are closed, so the tool has most likely ended: its
      // reports are on their way.
      if (out.get() < 0 && err.get() < 0 && !spun) {
        spun = true;
        poll_briefly(channel.get(), stop, kReportSpin, deadline);
      }
      pollfd fds[4];
      Fd* polled[3];
      nfds_t n = 0;
      for (Fd* fd : {&out, &err, &channel}) {
        if (fd->get() < 0) continue;
        fds[n] = {fd->get(), POLLIN, 0};
        polled[n++] = fd;
      }
      const nfds_t watched = n;
      if (stop >= 0) fds[n++] = {stop, POLLIN, 0};
      const int ready = ::poll(fds, n, poll_timeout(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Nothing can be watched any more: end the run and collect it.
        fail(last_error());
        {
          std::lock_guard lock(mutex);
          request(shepherd::Request::kEnd);
        }
        finish_channel();
        return std::nullopt;
      }
      if (ready == 0) return Child::State::kRunning;
      if (watched < n && fds[watched].revents != 0) return Child::State::kStopped;
      for (nfds_t i = 0; i < watched; ++i) {
        if (fds[i].revents == 0) continue;
        if (polled[i] == &channel) {
          heard_from_channel();
        } else {
          read_into(polled[i] == &out ? out_capture : err_capture, *polled[i]);
        }
      }
    }
    return std::nullopt;
  }

  void heard_from_channel() {
    std::lock_guard lock(mutex);
    hear();
    if (!channel_ended) return;
    channel.reset();
    // The shepherd closes a run's socket once it has ended everything of
    // the run, so the streams reach their end of file at once. A shepherd
    // that went before the run was over (killed by a tool, say) leaves
    // processes that may hold them open for ever: stop reading. Why it went
    // is said in settle().
    if (!leftovers) {
      out.reset();
      err.reset();
    }
  }

  // Reads the shepherd's reports until its end of the socket closes. The
  // wait is outside the mutex: only the owner closes the socket.
  void finish_channel() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        hear();
        if (channel_ended) {
          channel.reset();
          return;
        }
      }
      pollfd fd = {channel.get(), POLLIN, 0};
      (void)::poll(&fd, 1, -1);
    }
  }

  // Sends a request to the shepherd, unless it is gone (a request it cannot
  // take any more is simply dropped: MSG_NOSIGNAL keeps SIGPIPE away).
  // Under `mutex`.
  void request(shepherd::Request r) {
    if (channel.get() < 0 || channel_ended) return;
    const char byte = static_cast<char>(r);
    (void)::send(channel.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Once the run's socket has closed: a run the shepherd did not see to its
  // end means the shepherd has gone; error() says how.
  void settle() {
    std::lock_guard lock(mutex);
    if (leftovers || error) return;
    error = ShepherdLink::get().fate(generation);
  }
};

Child::Child() : state_(std::make_unique<State_>()) {}

Child::~Child() {
  State_& s = *state_;
  if (!s.running || s.done) return;
  // Nothing more is read.
  s.out.reset();
  s.err.reset();
  end();
  s.finish_channel();
}

std::error_code Child::start(const Command& command) {
  State_& s = *state_;
  std::string path;
  if (std::error_code ec = find_program(command.program, path)) return ec;
  shepherd::StartRequest request;
  std::string strings;
  if (std::error_code ec = start_strings(command, path, strings, request)) return ec;
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (std::error_code ec = make_pipe(*p)) return ec;
  }
  Fd channel, shepherd_end;
  if (std::error_code ec = make_socket_pair(channel, shepherd_end)) return ec;
  // The working directory goes by descriptor: it may have no path any more
  // (removed), or one that names another directory by now.
  Fd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cwd.get() < 0) return last_error();
  Fd file;
  if (strings.size() > shepherd::kInlineStrings) {
    if (std::error_code ec = strings_file(strings, file)) return ec;
    request.in_file = 1;
  }

  // A child that writes a lot gets a pipe of the largest size allowed
  // without privileges: a sixteenth of the wake-ups and reads it would need
  // with the default 64 KiB. Failing that, the default pipe does the job.
  for (Pipe* p : {&out, &err}) (void)::fcntl(p->read.get(), F_SETPIPE_SZ, kPipeSize);

  // The request (shepherd_wire.h), its descriptors in the order of StartFd.
  const int fds[] = {in.read.get(), out.write.get(), err.write.get(), shepherd_end.get(), cwd.get(), file.get()};
  const size_t fd_count = request.in_file != 0 ? shepherd::kMaxStartFds : shepherd::kStringsFile;
  iovec iov[2] = {{&request, sizeof request}, {strings.data(), request.in_file != 0 ? 0 : strings.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
  uint64_t generation = 0;
  if (std::error_code ec = ShepherdLink::get().send(msg, generation)) return ec;
  // The shepherd has its copies; ours must go, or the reads never end (and
  // a shepherd that dies before its first report would never be heard of).
  // Nothing is ever written to the tool: from now on it reads end of input.
  shepherd_end.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  s.generation = generation;
  s.channel = std::move(channel);

  // Its first report: the tool's pid, or why it could not be started.
  shepherd::Message first{};
  ssize_t got;
  poll_briefly(s.channel.get(), -1, kReportSpin);
  while ((got = ::recv(s.channel.get(), &first, sizeof first, 0)) < 0 && errno == EINTR) {
  }
  if (got != sizeof first || first.report != shepherd::Report::kStarted) {
    s.channel_ended = true;
    s.done = true;
    if (got == sizeof first && first.report == shepherd::Report::kStartFailed) {
      return {first.value, std::system_category()};
    }
    // The shepherd went before its first report: perhaps killed by the tool
    // it had just started (a tool runs from the moment posix_spawn
    // returns), so a run may have begun. It is over at once, and says why;
    // its pid is unknown.
    const std::error_code fate = ShepherdLink::get().fate(generation);
    if (fate == shepherd_error(ShepherdError::kKilled)) {
      s.error = fate;
      s.started = Clock::now();
      return {};
    }
    return fate;
  }
  s.pid = first.value;
  s.started = Clock::now();
  s.running = true;
  for (Capture* capture : {&s.out_capture, &s.err_capture}) {
    capture->limit = command.capture_limit;
    capture->kept.set_limit(command.capture_limit);
  }
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  return {};
}

Child::State Child::wait_until(Clock::time_point deadline, bool watch_stop) {
  State_& s = *state_;
  if (s.done) return State::kEnded;
  const int stop = watch_stop ? stop_fd() : -1;
  if (const std::optional<State> early = s.drain(deadline, stop)) return *early;
  s.settle();
  std::lock_guard lock(s.mutex);
  // Without the shepherd's report (in error()) the status is unknown.
  if (s.tool_status) s.output.status = *s.tool_status;
  s.out_capture.kept.drain_into(s.output.stdout_);
  s.err_capture.kept.drain_into(s.output.stderr_);
  s.output.stdout_overflow = {s.out_capture.overflow.dropped(), s.out_capture.overflow.last()};
  s.output.stderr_overflow = {s.err_capture.overflow.dropped(), s.err_capture.overflow.last()};
  s.stopped_by.reset();
  s.done = true;
  return State::kEnded;
}

size_t Child::leftovers() const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.done ? s.leftovers.value_or(0) : 0;
}

std::error_code Child::error() const { return state_->error; }

RunOutput& Child::output() { return state_->output; }

void Child::end() {
  State_& s = *state_;
  std::lock_guard lock(s.mutex);
  s.request(shepherd::Request::kEnd);
  // A shepherd that something stopped hears the request once it goes on.
  if (s.running && !s.channel_ended) ShepherdLink::get().wake(s.generation);
}

void Child::suspend() {
  std::lock_guard lock(state_->mutex);
  state_->request(shepherd::Request::kSuspend);
}

void Child::resume() {
  std::lock_guard lock(state_->mutex);
  state_->request(shepherd::Request::kResume);
}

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
  State_& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.done) return std::nullopt;
  s.hear();
  return s.tool_status;
}

std::optional<int> Child::stopped_by() const {
  State_& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.done) return std::nullopt;
  s.hear();
  return s.stopped_by;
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

// Why the system refuses to start the file at `path`, when it will: a
// file without a "#!" line that is no program either (a script saved
// without it), which bash would run as a script of its own but the system
// does not. "" otherwise.
std::string not_startable(const std::string& path) {
  char head[4] = {};
  std::ifstream file(path, std::ios::binary);
  file.read(head, sizeof head);
  const std::string_view start(head, static_cast<size_t>(file.gcount()));
  // An ELF program, or a script: the system starts both.
  if (start ==
          "\x7f"
          "ELF" ||
      start.starts_with("#!"))
    return "";
  return " (it has no #! line, and is no program the system can start; bash runs such a file as a script of its "
         "own, the system does not: give it a first line such as #!/bin/bash)";
}

}  // namespace

std::string start_error_text(std::string_view program, std::error_code ec) {
  std::string text = ec.message();
  if (ec == std::errc::executable_format_error) {
    std::string path;
    return find_program(program, path) ? text : text + not_startable(path);
  }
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
  // missing, or when it has no #! line: say so now, as the start would.
  if (const std::string missing = missing_interpreter(path); !missing.empty()) {
    return std::make_error_code(std::errc::no_such_file_or_directory).message() + missing;
  }
  const std::string refused = not_startable(path);
  return refused.empty() ? "" : std::make_error_code(std::errc::executable_format_error).message() + refused;
}

}  // namespace proc
