// The run's shepherd. Child::start() (runner-posix.cc) starts one for every
// run, and the shepherd starts the tool, so that every process the tool
// starts is owned until it ends, whatever group or session it moves to
// (bash's `set -m`, setsid, a double-forked daemon).
//
// Why a process of its own that is a child subreaper: the kernel keeps the
// record. Every orphan of the tool's tree is reparented to the shepherd, so
// the shepherd's children are exactly what is left of the run; nothing is
// read from /proc/*/environ to prove that a process belongs to the run (a
// proof that is slow, covers less and can be forged), and CTest's tree
// kill, which follows parents, reaches the whole run through it.
//
// Single-threaded and small: one poll loop over a signalfd (SIGCHLD, and
// the owner's death) and the socket to the owner (shepherd_wire.h), which
// never blocks on the owner while something may need reaping.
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
#include <utility>
#include <vector>

#include "shepherd_wire.h"

extern char** environ;

namespace {

using proc::shepherd::kSocketFd;
using proc::shepherd::Message;
using proc::shepherd::Report;
using proc::shepherd::Request;

// What the kernel sends when the owner goes (PR_SET_PDEATHSIG). A signal
// the shepherd hears rather than SIGKILL, which would orphan the tree
// instead of ending it; and since anyone may send it too, it only counts
// when the owner is really gone.
constexpr int kOwnerGone = SIGHUP;

// Rounds of stopping a tree that keeps starting processes (see
// signal_tree); each round stops everything it sees.
constexpr int kStopRounds = 64;

// Looks at a process that is a child but shows in no listing before the
// shepherd stops looking (see end_tree): a process that is being
// reparented or reaped shows up or goes within a few.
constexpr int kBlindLooks = 1000;

// The messages not yet sent, in the order they go: the tool's latest stop
// state, its end, the count of what it left. Bounded by construction: a
// tool that stops and continues without end replaces one state with the
// next, so a owner that does not read never makes the shepherd block.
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

  // Sends what it can; with `block`, all of it (at the end, when nothing
  // is left to reap). An owner that is gone takes nothing more.
  void flush(bool block) {
    for (int slot = 0; slot < kSlots; ++slot) {
      while (pending_[slot]) {
        if (::send(kSocketFd, &messages_[slot], sizeof messages_[slot], MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT)) ==
            static_cast<ssize_t>(sizeof messages_[slot])) {
          pending_[slot] = false;
        } else if (errno == EAGAIN && !block) {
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

// One process as /proc/PID/stat shows it: its parent and whether it has
// ended and waits to be reaped (a zombie).
struct Stat {
  pid_t ppid = 0;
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
  // at the last ')': " S PPID ...".
  const char* after_name = std::strrchr(buf, ')');
  if (after_name == nullptr || after_name[1] == '\0' || after_name[2] == '\0') return false;
  stat.zombie = after_name[2] == 'Z';
  stat.ppid = static_cast<pid_t>(std::strtol(after_name + 3, nullptr, 10));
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

class Shepherd {
 public:
  explicit Shepherd(pid_t owner) : owner_(owner), self_(::getpid()) {}

  int run(const char* path, char** argv) {
    if (!set_up()) return 127;
    if (!start(path, argv)) return 0;
    // The tool has its standard streams; ours must not hold the run's pipes
    // open, or the owner would wait for an end of file that only our exit
    // brings.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) {
      if (null >= 0) {
        (void)::dup2(null, fd);
      } else {
        ::close(fd);
      }
    }
    if (null > 2) ::close(null);
    // Heard from now on (see start); it may have come before.
    (void)std::signal(kOwnerGone, SIG_DFL);
    if (::getppid() != owner_) owner_gone_ = true;
    while (!owner_gone_ && !tool_ended_) step();
    if (owner_gone_) {
      end_tool();
      (void)end_tree();
      return 0;
    }
    outbox_.cleared({Report::kCleared, static_cast<int32_t>(std::min<size_t>(end_tree(), INT32_MAX))});
    outbox_.flush(true);
    return 0;
  }

 private:
  bool set_up() {
    // Blocked from the start (the owner spawns us so), so that a `kill
    // $PPID` from the tool or a `pkill -f` that matches our command line
    // does nothing: only the signals read from signals_ are acted on.
    sigset_t all;
    sigfillset(&all);
    (void)::sigprocmask(SIG_BLOCK, &all, nullptr);
    // Without the socket nothing can be reported; and the tool must not
    // inherit it.
    if (::fcntl(kSocketFd, F_SETFD, FD_CLOEXEC) != 0) return false;
    // A shepherd that cannot take in the tool's orphans, or hear its owner
    // go, starts nothing: the tool would be unowned.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, kOwnerGone) != 0) {
      report_start_failure(errno);
      return false;
    }
    // PR_SET_PDEATHSIG fires when the *thread* that spawned us ends, not
    // the process: the owner's Child is waited for by the thread that
    // started it (true everywhere in this project), and a signal from a
    // thread's end while the process lives changes getppid() not at all,
    // so it is ignored below. The owner may have gone before the prctl.
    if (::getppid() != owner_) return false;
    // An ignored SIGCHLD survives exec and would have the kernel reap the
    // tool itself, its status lost.
    (void)std::signal(SIGCHLD, SIG_DFL);
    sigset_t heard;
    sigemptyset(&heard);
    sigaddset(&heard, SIGCHLD);
    sigaddset(&heard, kOwnerGone);
    signals_ = ::signalfd(-1, &heard, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_ < 0) {
      report_start_failure(errno);
      return false;
    }
    return true;
  }

  void report_start_failure(int error) {
    const Message m{Report::kStartFailed, error};
    while (::send(kSocketFd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  // Starts the tool as the runner always has: a session of its own (so no
  // controlling terminal), no signal blocked, SIGPIPE and SIGCHLD at their
  // defaults, and every other disposition the owner had (which is why the
  // shepherd changes kOwnerGone's only after this). Reports its pid or the
  // spawn's error.
  bool start(const char* path, char** argv) {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    int rc = ::posix_spawnattr_setsigmask(&attr, &set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGCHLD);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &set);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // glibc reports a failed exec through the return value, so a missing
    // interpreter is an error here rather than a tool that exits with 127.
    if (rc == 0) rc = ::posix_spawn(&tool_, path, nullptr, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      report_start_failure(rc);
      return false;
    }
    const Message m{Report::kStarted, static_cast<int32_t>(tool_)};
    while (::send(kSocketFd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return true;
  }

  // One wait for a signal, a request or room for a report.
  void step() {
    pollfd fds[2] = {{signals_, POLLIN, 0},
                     {kSocketFd, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0}};
    if (::poll(fds, 2, -1) < 0) return;  // EINTR; nothing else can fail here
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (static_cast<int>(info.ssi_signo) == kOwnerGone && ::getppid() != owner_) owner_gone_ = true;
      }
      reap();
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_requests();
    if (!owner_gone_) outbox_.flush(false);
  }

  // Collects every child that changed state; reports the tool's.
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED | WCONTINUED);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      // Anything else is an orphan of the tool's that stopped or ended on
      // its own.
      if (pid != tool_ || tool_ended_) continue;
      if (WIFSTOPPED(status)) {
        outbox_.state({Report::kStopped, WSTOPSIG(status)});
      } else if (WIFCONTINUED(status)) {
        outbox_.state({Report::kContinued, 0});
      } else {
        tool_ended(status);
      }
    }
  }

  void tool_ended(int status) {
    tool_ended_ = true;
    outbox_.ended({Report::kEnded, status});
    outbox_.flush(false);
  }

  // Only the owner holds the other end of the socket; its end of file is
  // the owner's exit.
  void read_requests() {
    for (;;) {
      char request = 0;
      const ssize_t got = ::recv(kSocketFd, &request, 1, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        owner_gone_ = true;
        return;
      }
      switch (static_cast<Request>(request)) {
        case Request::kEnd:
          end_tool();
          return;
        case Request::kSuspend:
          signal_tree(SIGSTOP);
          break;
        case Request::kResume:
          signal_tree(SIGCONT);
          break;
      }
    }
  }

  // Ends the tool now and collects its end (SIGKILL ends a stopped tool
  // too); end_tree() then ends the rest.
  void end_tool() {
    if (tool_ended_) return;
    // tool_ is our child and not yet reaped: its pid names no other process.
    (void)::kill(tool_, SIGKILL);
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(tool_, &status, 0)) < 0 && errno == EINTR) {
    }
    // A wait status of SIGKILL itself is "killed by SIGKILL".
    tool_ended(pid == tool_ ? status : SIGKILL);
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
  void list_children(std::vector<pid_t>& children) {
    children.clear();
    if (!proc_is_ours()) return;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(self_));
    Stat stat;
    const auto take_if_running = [&](long pid) {
      if (pid > 0 && read_stat(static_cast<pid_t>(pid), stat) && !stat.zombie) {
        children.push_back(static_cast<pid_t>(pid));
      }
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
      if (read_stat(pid, stat) && stat.ppid == self_ && !stat.zombie) children.push_back(pid);
    });
  }

  // Once the tool has ended: ends everything still in its tree, which is
  // everything that is still our child, and returns how many that was.
  // Round by round: each round ends every current child and reaps it, and
  // a process ended in one round leaves its own children to us for the
  // next. It terminates: every round ends every child there is, so the
  // tree only grows by what a child started before its round; a fork bomb
  // is bounded by the user's process limit (RLIMIT_NPROC). Only our own
  // unreaped children are signalled, and an unreaped child's pid names no
  // other process, so nothing outside the run is ever hit.
  size_t end_tree() {
    size_t ended = 0;
    std::vector<pid_t> children;
    for (int blind = 0;;) {
      bool any = false;
      for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
        any = pid == 0;
        break;
      }
      if (!any) return ended;
      list_children(children);
      if (children.empty()) {
        // A child that no listing shows: one ending right now (reaped in
        // the next look), or a /proc that cannot be read. Then what can
        // be named is the tool's process group, which cannot have been
        // handed out again while any member of it lives; what is left
        // after that goes to the next subreaper up, or init, at our exit.
        if (++blind > kBlindLooks) {
          (void)::kill(-tool_, SIGKILL);
          return ended;
        }
        ::usleep(1000);
        continue;
      }
      blind = 0;
      for (pid_t pid : children) {
        if (::kill(pid, SIGKILL) == 0) ++ended;
      }
      for (pid_t pid : children) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }

  // Sends `sig` to every process of the run, the tool included, for the
  // owner's suspend() and resume(). The tool's descendants are not all our
  // children, so they are found through their parents in /proc; a process
  // that ends between the listing and the signal and whose id is handed
  // out again in that moment (the pid counter going round pid_max within
  // microseconds) is the one thing this cannot rule out. A stopped process
  // starts nothing, so SIGSTOP is sent round after round until a round
  // finds nothing new: what forked while it was being stopped is stopped
  // in the next (kStopRounds at most).
  void signal_tree(int sig) {
    // Without /proc, the tool's own group is what can be named (tool_ is
    // unreaped, so the group id is still its). With it, each process gets
    // one SIGCONT and no more: a second one, after the process went on,
    // would cancel a SIGSTOP sent to it meanwhile, such as a debugger's (or
    // LeakSanitizer's) ptrace attach, which then waits for ever.
    if (!tool_ended_ && (sig == SIGSTOP || !proc_is_ours())) (void)::kill(-tool_, sig);
    if (!proc_is_ours()) return;
    std::vector<pid_t> signalled;
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid), every live process
    for (int round = 0; round < kStopRounds; ++round) {
      parents.clear();
      Stat stat;
      for_each_process([&](pid_t pid) {
        if (read_stat(pid, stat) && !stat.zombie) parents.emplace_back(pid, stat.ppid);
      });
      // Descendants of this process, breadth first.
      std::vector<pid_t> tree = {self_};
      for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
          if (ppid == tree[i]) tree.push_back(pid);
        }
      }
      bool any_new = false;
      for (size_t i = 1; i < tree.size(); ++i) {
        if (std::find(signalled.begin(), signalled.end(), tree[i]) != signalled.end()) continue;
        (void)::kill(tree[i], sig);
        signalled.push_back(tree[i]);
        any_new = true;
      }
      if (!any_new || sig != SIGSTOP) return;
    }
  }

  const pid_t owner_;
  const pid_t self_;
  pid_t tool_ = -1;
  int signals_ = -1;
  int proc_checked_ = -1;
  bool tool_ended_ = false;
  bool owner_gone_ = false;
  Outbox outbox_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    (void)std::fprintf(stderr, "usage: proc_shepherd OWNER_PID PATH ARGV0 [ARG...] (started by the proc library)\n");
    return 127;
  }
  return Shepherd(static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))).run(argv[2], argv + 3);
}
