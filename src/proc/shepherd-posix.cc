// The process's shepherd. The first Child::start() of a process
// (runner-posix.cc) starts it, and it starts every tool of that process, so
// that every process a tool starts is owned until its run ends, whatever
// group or session it moves to (bash's `set -m`, setsid, a double-forked
// daemon). One for the whole process rather than one a run: a start then
// costs a request on a socket instead of an extra exec.
//
// Why a process of its own that is a child subreaper: the kernel keeps the
// record. Every orphan of a tool's tree is reparented to the shepherd, so
// the shepherd's children are exactly the live tools and what is left of
// the runs; nothing is read from /proc/*/environ to prove that a process
// belongs to a run (a proof that is slow, covers less and can be forged),
// and CTest's tree kill, which follows parents, reaches every run through
// it.
//
// Orphans of runs that are live at the same time (a test program runs
// scenarios on several threads) share the shepherd as their parent. One in
// the session of a live run's tool is that run's (a session id is the pid
// of its leader, which cannot be handed out again while the session has a
// member, and a session is only inherited), and is left for that run's end.
// Any other (a daemon in a session of its own) cannot be told apart by run:
// a run's end ends it, whichever run started it. So a process never
// outlives its run, and a concurrent run's orphan that left its session may
// be ended before its own run ends (and is counted by the run that ended
// it).
//
// Single-threaded and small: one poll loop over a signalfd (SIGCHLD), the
// control socket and every run's socket (shepherd_wire.h); it never blocks
// on an owner.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "shepherd_wire.h"

extern char** environ;

namespace {

using proc::shepherd::kControlFd;
using proc::shepherd::Message;
using proc::shepherd::Report;
using proc::shepherd::Request;
using proc::shepherd::StartRequest;
namespace wire = proc::shepherd;

// Rounds of stopping a tree that keeps starting processes (see
// signal_tree); each round stops everything it sees.
constexpr int kStopRounds = 64;

// Looks at a process that is a child but shows in no listing before the
// shepherd stops looking (see end_leftovers): a process that is being
// reparented or reaped shows up or goes within a few.
constexpr int kBlindLooks = 1000;

// The messages of a run not yet sent, in the order they go: the tool's
// latest stop state, its end, the count of what it left. Bounded by
// construction: a tool that stops and continues without end replaces one
// state with the next, so an owner that does not read never makes the
// shepherd block or grow.
class Outbox {
 public:
  void state(Message m) { put(kState, m); }
  void ended(Message m) {
    // The tool's end says all there is to say about its stop state.
    pending_[kState] = false;
    put(kEnded, m);
  }
  void cleared(Message m) { put(kCleared, m); }
  bool empty() const {
    return std::none_of(pending_, pending_ + kSlots, [](bool p) { return p; });
  }

  // Sends what the socket takes now. An owner that is gone takes nothing
  // more.
  void flush(int socket) {
    for (int slot = 0; slot < kSlots; ++slot) {
      while (pending_[slot]) {
        if (::send(socket, &messages_[slot], sizeof messages_[slot], MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(sizeof messages_[slot])) {
          pending_[slot] = false;
        } else if (errno == EAGAIN) {
          return;
        } else if (errno != EINTR) {
          std::fill(pending_, pending_ + kSlots, false);
          return;
        }
      }
    }
  }

 private:
  enum Slot { kState, kEnded, kCleared, kSlots };
  void put(Slot slot, Message m) {
    messages_[slot] = m;
    pending_[slot] = true;
  }
  Message messages_[kSlots] = {};
  bool pending_[kSlots] = {};
};

// One process as /proc/PID/stat shows it: its parent, its session, and
// whether it has ended and waits to be reaped (a zombie).
struct Stat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  bool zombie = false;
};

bool read_stat(pid_t pid, Stat& stat) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  buf[got] = '\0';
  // The name in parentheses may hold anything: the fields after it start
  // at the last ')': " S PPID PGRP SESSION ...".
  const char* after_name = std::strrchr(buf, ')');
  if (after_name == nullptr || after_name[1] == '\0' || after_name[2] == '\0') return false;
  stat.pid = pid;
  stat.zombie = after_name[2] == 'Z';
  char* field = nullptr;
  stat.ppid = static_cast<pid_t>(std::strtol(after_name + 3, &field, 10));
  (void)std::strtol(field, &field, 10);  // the process group
  stat.session = static_cast<pid_t>(std::strtol(field, nullptr, 10));
  return true;
}

// Calls `each(pid)` for every process /proc lists.
template <typename Each>
void for_each_process(Each each) {
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return;
  // Single-threaded: readdir on a stream no one else uses is safe.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') each(static_cast<pid_t>(pid));
  }
  ::closedir(procs);
}

// One run: its socket to the owner and its tool.
struct Run {
  int socket = -1;
  pid_t tool = -1;
  bool tool_ended = false;
  bool cleared = false;  // what the tool left has been ended; kCleared is queued
  bool hung_up = false;  // the owner's end is closed
  Outbox outbox;
};

class Shepherd {
 public:
  Shepherd() : self_(::getpid()) {}

  int run() {
    if (!set_up()) return 127;
    while (!owner_gone_) step();
    // Every holder of the owner's end is gone: nobody is left to hear of
    // any run. End them all.
    for (const std::unique_ptr<Run>& run : runs_) end_tool(*run);
    (void)end_leftovers(nullptr);
    return 0;
  }

 private:
  bool set_up() {
    // Blocked from the start (the owner spawns us so), so that a `kill
    // $PPID` from a tool or a `pkill -f` that matches our command line
    // does nothing: only the signals read from signals_ are acted on.
    sigset_t all;
    sigfillset(&all);
    (void)::sigprocmask(SIG_BLOCK, &all, nullptr);
    // A tool must not inherit the control socket; without it nothing can
    // be heard; and a shepherd that cannot take in the tools' orphans would
    // leave them unowned. The owner sees any of these as a shepherd that
    // exited at once.
    if (::fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0) return false;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    // Each tool gets the owner's working directory of its start; the
    // shepherd itself holds none that a test might want to unmount.
    if (::chdir("/") != 0) return false;
    // An ignored SIGCHLD survives exec and would have the kernel reap the
    // tools itself, their statuses lost.
    (void)std::signal(SIGCHLD, SIG_DFL);
    sigset_t heard;
    sigemptyset(&heard);
    sigaddset(&heard, SIGCHLD);
    signals_ = ::signalfd(-1, &heard, SFD_NONBLOCK | SFD_CLOEXEC);
    return signals_ >= 0;
  }

  // One wait for a child's change, a request, or room for a report.
  void step() {
    std::vector<pollfd> fds;
    fds.reserve(runs_.size() + 2);
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({kControlFd, POLLIN, 0});
    for (const std::unique_ptr<Run>& run : runs_) {
      short events = run->hung_up ? 0 : POLLIN;
      if (!run->outbox.empty()) events |= POLLOUT;
      fds.push_back({run->socket, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR; nothing else can fail here
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      reap();
    }
    // Runs that the control socket adds now come after the polled ones.
    const size_t polled = runs_.size();
    for (size_t i = 0; i < polled; ++i) {
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !runs_[i]->hung_up) read_requests(*runs_[i]);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_control();
    if (owner_gone_) return;
    clear_ended_runs();
    for (const std::unique_ptr<Run>& run : runs_) run->outbox.flush(run->socket);
    // A run is over once its last report went (or could not go).
    std::erase_if(runs_, [](const std::unique_ptr<Run>& run) {
      if (!run->cleared || !run->outbox.empty()) return false;
      ::close(run->socket);
      return true;
    });
  }

  // Takes every start request there is.
  void read_control() {
    for (;;) {
      StartRequest request;
      iovec iov[2] = {{&request, sizeof request}, {inline_strings_, sizeof inline_strings_}};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxStartFds)];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(kControlFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        owner_gone_ = true;
        return;
      }
      int fds[wire::kMaxStartFds];
      int count = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < n; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (count < wire::kMaxStartFds) {
            fds[count++] = fd;
          } else {
            ::close(fd);
          }
        }
      }
      start(request, static_cast<size_t>(got), (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0, fds, count);
      for (int i = 0; i < count; ++i) {
        if (i != wire::kRunSocket) ::close(fds[i]);
      }
    }
  }

  // The request's strings, in `strings_` (inline or read from its file),
  // split into argv and envp; an errno when they are not as promised.
  int take_strings(const StartRequest& request, size_t got, const int* fds, int count) {
    if (request.size > wire::kMaxStrings) return E2BIG;
    if (request.in_file != 0) {
      if (count <= wire::kStringsFile) return EPROTO;
      strings_.resize(request.size);
      for (size_t done = 0; done < strings_.size();) {
        const ssize_t n =
            ::pread(fds[wire::kStringsFile], strings_.data() + done, strings_.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EPROTO;
        done += static_cast<size_t>(n);
      }
    } else {
      if (got != sizeof request + request.size) return EPROTO;
      strings_.assign(inline_strings_, inline_strings_ + request.size);
    }
    // Exactly 1 + argc + envc strings, each ending with a NUL.
    const size_t wanted = size_t{1} + request.argc + request.envc;
    argv_.clear();
    envp_.clear();
    size_t begin = 0;
    for (size_t i = 0; i < wanted; ++i) {
      const void* nul =
          begin < strings_.size() ? std::memchr(&strings_[begin], '\0', strings_.size() - begin) : nullptr;
      if (nul == nullptr) return EPROTO;
      char* s = &strings_[begin];
      if (i > 0) (i <= request.argc ? argv_ : envp_).push_back(s);
      begin = static_cast<size_t>(static_cast<const char*>(nul) - strings_.data()) + 1;
    }
    if (begin != strings_.size() || argv_.empty()) return EPROTO;
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
    return 0;
  }

  // Starts the tool of one request, as the runner always has: a session of
  // its own (so no controlling terminal), the owner's working directory, no
  // signal blocked, SIGPIPE and SIGCHLD at their defaults, and every other
  // disposition, limit and mask the owner had when it started the shepherd.
  // Reports its pid or the spawn's error on the run's socket.
  void start(const StartRequest& request, size_t got, bool truncated, const int* fds, int count) {
    // Without its socket a request can be answered to nobody; the owner
    // hears of it as the socket's end.
    if (count <= wire::kRunSocket) return;
    auto run = std::make_unique<Run>();
    run->socket = fds[wire::kRunSocket];
    int error = truncated || count <= wire::kWorkingDir ? EPROTO : take_strings(request, got, fds, count);
    if (error == 0) error = spawn(fds, run->tool);
    const Message first =
        error == 0 ? Message{Report::kStarted, static_cast<int32_t>(run->tool)} : Message{Report::kStartFailed, error};
    // The socket is new and empty: a packet this small always fits.
    (void)::send(run->socket, &first, sizeof first, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (error != 0) {
      ::close(run->socket);
      return;
    }
    runs_.push_back(std::move(run));
  }

  int spawn(const int* fds, pid_t& tool) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // The received descriptors are above 3 (0 to 2 are /dev/null, 3 the
    // control socket), so no dup2 lands on its own number, which would leave
    // it close-on-exec.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, fds[wire::kToolStdin], 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds[wire::kToolStdout], 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds[wire::kToolStderr], 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addfchdir_np(&actions, fds[wire::kWorkingDir]);
    sigset_t set;
    sigemptyset(&set);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGCHLD);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &set);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // glibc reports a failed exec through the return value, so a missing
    // interpreter is an error here rather than a tool that exits with 127.
    if (rc == 0) rc = ::posix_spawn(&tool, strings_.data(), &actions, &attr, argv_.data(), envp_.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return rc;
  }

  Run* run_of_tool(pid_t pid) {
    for (const std::unique_ptr<Run>& run : runs_) {
      if (run->tool == pid && !run->tool_ended) return run.get();
    }
    return nullptr;
  }

  // Collects every child that changed state; reports the tools'.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED | WCONTINUED);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      // Anything else is an orphan that stopped or ended on its own.
      Run* run = run_of_tool(pid);
      if (run == nullptr) continue;
      if (WIFSTOPPED(status)) {
        run->outbox.state({Report::kStopped, WSTOPSIG(status)});
      } else if (WIFCONTINUED(status)) {
        run->outbox.state({Report::kContinued, 0});
      } else {
        tool_ended(*run, status);
      }
    }
  }

  void tool_ended(Run& run, int status) {
    run.tool_ended = true;
    // Sent with the count of what it left, in the same moment when it left
    // nothing (one wake-up of the owner for both), or before what it left is
    // ended, which may take a while (see end_leftovers).
    run.outbox.ended({Report::kEnded, status});
  }

  void read_requests(Run& run) {
    for (;;) {
      char request = 0;
      const ssize_t got = ::recv(run.socket, &request, 1, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        // The owner's end is closed: nobody is left to hear of the run.
        run.hung_up = true;
        end_tool(run);
        return;
      }
      switch (static_cast<Request>(request)) {
        case Request::kEnd:
          end_tool(run);
          break;
        case Request::kSuspend:
          signal_tree(run, SIGSTOP);
          break;
        case Request::kResume:
          signal_tree(run, SIGCONT);
          break;
      }
    }
  }

  // Ends the tool now and collects its end (SIGKILL ends a stopped tool
  // too); clear_ended_runs() then ends the rest.
  void end_tool(Run& run) {
    if (run.tool_ended) return;
    // The tool is our child and not yet reaped: its pid names no other
    // process.
    (void)::kill(run.tool, SIGKILL);
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(run.tool, &status, 0)) < 0 && errno == EINTR) {
    }
    // A wait status of SIGKILL itself is "killed by SIGKILL".
    tool_ended(run, pid == run.tool ? status : SIGKILL);
  }

  void clear_ended_runs() {
    for (const std::unique_ptr<Run>& run : runs_) {
      if (!run->tool_ended || run->cleared) continue;
      const size_t ended = end_leftovers(run.get());
      run->cleared = true;
      run->outbox.cleared({Report::kCleared, static_cast<int32_t>(std::min<size_t>(ended, INT32_MAX))});
    }
  }

  // Whether /proc shows this process's pid namespace: under another one its
  // ids would name other processes, which must never be signalled.
  bool proc_is_ours() {
    if (proc_checked_ < 0) {
      char link[32] = {};
      char self[32];
      (void)std::snprintf(self, sizeof self, "%d", static_cast<int>(self_));
      const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
      proc_checked_ = n > 0 && std::strcmp(link, self) == 0 ? 1 : 0;
    }
    return proc_checked_ == 1;
  }

  // The children of this process that still run, from the kernel's list of
  // this thread's children, or, where the kernel keeps none
  // (CONFIG_PROC_CHILDREN unset), from every process's parent in /proc.
  void list_children(std::vector<Stat>& children) {
    children.clear();
    if (!proc_is_ours()) return;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(self_));
    Stat stat;
    const auto take_if_running = [&](long pid) {
      if (pid > 0 && read_stat(static_cast<pid_t>(pid), stat) && !stat.zombie) children.push_back(stat);
    };
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Ids separated by blanks, as many as there are children: read in
      // pieces, a number may span two.
      char buf[4096];
      long pid = 0;
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
          } else {
            take_if_running(pid);
            pid = 0;
          }
        }
      }
      take_if_running(pid);
      ::close(fd);
      return;
    }
    for_each_process([&](pid_t pid) {
      if (read_stat(pid, stat) && stat.ppid == self_ && !stat.zombie) children.push_back(stat);
    });
  }

  // Whether `child`, one of our children, is left for another run: a tool
  // that still runs, or a process in the session of another run's tool
  // (that run's, see the top of the file).
  bool belongs_elsewhere(const Stat& child, const Run* ending) const {
    return ending != nullptr && std::any_of(runs_.begin(), runs_.end(), [&](const std::unique_ptr<Run>& run) {
             if (run.get() == ending || run->cleared) return false;
             return (child.pid == run->tool && !run->tool_ended) || child.session == run->tool;
           });
  }

  // Once the tool of `ending` has ended (nullptr: every tool has, and the
  // shepherd exits): ends every child of ours that belongs to no other run,
  // and returns how many that was. Round by round: each round ends every
  // such child and reaps it, and a process ended in one round leaves its
  // own children to us for the next. It terminates: every round ends every
  // such child there is, so the tree only grows by what a child started
  // before its round; a fork bomb is bounded by the user's process limit
  // (RLIMIT_NPROC). Only our own unreaped children are signalled, and an
  // unreaped child's pid names no other process, so nothing outside the
  // runs is ever hit.
  size_t end_leftovers(Run* ending) {
    // With no other tool running, any child is a leftover, and the wait
    // says whether there is one: in the common case, a run that left
    // nothing, that is the one call this costs.
    const bool alone =
        ending == nullptr || std::none_of(runs_.begin(), runs_.end(), [&](const std::unique_ptr<Run>& run) {
          return run.get() != ending && !run->cleared;
        });
    size_t ended = 0;
    std::vector<Stat> children;
    for (int blind = 0;;) {
      if (alone) {
        bool any = false;
        for (;;) {
          const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
          if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
          any = pid == 0;
          break;
        }
        if (!any) return ended;
        // Something is left: the owner hears of the tool's end first.
        if (ending != nullptr) ending->outbox.flush(ending->socket);
      }
      // With other runs live, an orphan that ended on its own stays a
      // zombie until reap() (the SIGCHLD is pending), so no tool's end is
      // collected here behind its run's back.
      list_children(children);
      if (children.empty()) {
        if (!alone) return ended;
        // A child that no listing shows: one ending right now (reaped in
        // the next look), or a /proc that cannot be read. Then what can be
        // named is the tool's process group, which cannot have been handed
        // out again while any member of it lives; what is left after that
        // goes to the next subreaper up, or init, at our exit.
        if (++blind > kBlindLooks) {
          if (ending != nullptr) (void)::kill(-ending->tool, SIGKILL);
          return ended;
        }
        ::usleep(1000);
        continue;
      }
      blind = 0;
      std::erase_if(children, [&](const Stat& child) { return belongs_elsewhere(child, ending); });
      if (children.empty()) return ended;
      if (ending != nullptr) ending->outbox.flush(ending->socket);
      for (const Stat& child : children) {
        if (::kill(child.pid, SIGKILL) == 0) ++ended;
      }
      for (const Stat& child : children) {
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }

  // Sends `sig` to every process of `run`, the tool included, for the
  // owner's suspend() and resume(): the tool's descendants, and the orphans
  // in its session (with no other run live, every orphan). They are not all
  // our children, so they are found through their parents in /proc; a
  // process that ends between the listing and the signal and whose id is
  // handed out again in that moment (the pid counter going round pid_max
  // within microseconds) is the one thing this cannot rule out. A stopped
  // process starts nothing, so SIGSTOP is sent round after round until a
  // round finds nothing new: what forked while it was being stopped is
  // stopped in the next (kStopRounds at most).
  void signal_tree(const Run& run, int sig) {
    // Without /proc, the tool's own group is what can be named (the tool is
    // unreaped, so the group id is still its). With it, each process gets
    // one SIGCONT and no more: a second one, after the process went on,
    // would cancel a SIGSTOP sent to it meanwhile, such as a debugger's (or
    // LeakSanitizer's) ptrace attach, which then waits for ever.
    if (!run.tool_ended && (sig == SIGSTOP || !proc_is_ours())) (void)::kill(-run.tool, sig);
    if (!proc_is_ours()) return;
    const bool alone = runs_.size() == 1;
    std::vector<pid_t> signalled;
    std::vector<Stat> all;
    std::vector<pid_t> tree;
    for (int round = 0; round < kStopRounds; ++round) {
      all.clear();
      Stat stat;
      for_each_process([&](pid_t pid) {
        if (read_stat(pid, stat) && !stat.zombie) all.push_back(stat);
      });
      tree.clear();
      for (const Stat& p : all) {
        if (p.ppid != self_) continue;
        if (p.pid == run.tool ? !run.tool_ended : (alone || p.session == run.tool) && !is_live_tool(p.pid)) {
          tree.push_back(p.pid);
        }
      }
      // Their descendants, breadth first.
      for (size_t i = 0; i < tree.size(); ++i) {
        for (const Stat& p : all) {
          if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
      }
      bool any_new = false;
      for (pid_t pid : tree) {
        if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
        (void)::kill(pid, sig);
        signalled.push_back(pid);
        any_new = true;
      }
      if (!any_new || sig != SIGSTOP) return;
    }
  }

  bool is_live_tool(pid_t pid) const {
    return std::any_of(runs_.begin(), runs_.end(),
                       [&](const std::unique_ptr<Run>& run) { return run->tool == pid && !run->tool_ended; });
  }

  const pid_t self_;
  int signals_ = -1;
  int proc_checked_ = -1;
  bool owner_gone_ = false;
  std::vector<std::unique_ptr<Run>> runs_;
  // A request's strings, and argv and envp pointing into them.
  char inline_strings_[wire::kInlineStrings] = {};
  std::vector<char> strings_;
  std::vector<char*> argv_, envp_;
};

}  // namespace

int main() {
  // Large (inline_strings_), and there is only one.
  static Shepherd shepherd;
  return shepherd.run();
}
