#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "proc/processes.h"

namespace proc {
namespace {

// The ids of every process there is, from one pass over /proc, in the
// order the directory lists them; empty without /proc.
std::vector<long> all_pids() {
  std::vector<long> pids;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return pids;
  // readdir_r is deprecated; readdir is safe on a stream no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(pid);
  }
  ::closedir(procs);
  return pids;
}

// What /proc/PID/stat says.
std::optional<ProcessInfo> read_stat(long pid) {
  // Plain system calls: a caller may read one process after every start.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  struct stat st;
  const ssize_t got = ::fstat(fd, &st) == 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields
  // after it start at the last ')'.
  const std::string_view line(buf, static_cast<size_t>(got));
  const size_t after_name = line.rfind(')');
  if (after_name == std::string_view::npos) return std::nullopt;
  std::istringstream fields(std::string(line.substr(after_name + 1)));
  // state, ppid, pgrp, then 16 more, then starttime (fields 3, 4, 5, 22).
  std::string state, skip;
  long ppid = 0;
  ProcessInfo info;
  info.pid = pid;
  fields >> state >> ppid >> info.pgid;
  for (int i = 0; i < 16; ++i) fields >> skip;
  fields >> info.start_time;
  if (!fields) return std::nullopt;
  info.parent = ppid;
  // A process's files in /proc belong to its (effective) owner.
  info.uid = st.st_uid;
  return info;
}

}  // namespace

std::optional<ProcessInfo> process_info(long pid) { return read_stat(pid); }

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> processes;
  for (long pid : all_pids()) {
    // One that ended since the listing is simply left out.
    if (std::optional<ProcessInfo> info = process_info(pid)) processes.push_back(*info);
  }
  return processes;
}

std::optional<std::string> started_env_value(long pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Entries end with a NUL; a process can make its environment as large as
  // its stack allows, so only a bounded start of it is read.
  std::string environ;
  char buf[65536];
  for (ssize_t got; environ.size() < kEnvironReadLimit && (got = ::read(fd, buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    environ.append(buf,
                   static_cast<size_t>(std::min<size_t>(static_cast<size_t>(got), kEnvironReadLimit - environ.size())));
  }
  ::close(fd);
  for (size_t at = 0; at < environ.size();) {
    const size_t end = environ.find('\0', at);
    if (end == std::string::npos) break;  // cut off by the bound: not whole
    const std::string_view entry(environ.data() + at, end - at);
    // The first one counts, as getenv takes it.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool kill_if_same(const ProcessInfo& expected) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, expected.pid, 0));
  if (fd >= 0) {
    const std::optional<ProcessInfo> now = process_info(expected.pid);
    const bool same =
        now && now->start_time == expected.start_time && now->pgid == expected.pgid && now->uid == expected.uid;
    const bool killed = same && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(fd);
    return killed;
  }
#endif
  // Without pidfds (Linux before 5.3) the check and the signal are apart.
  const std::optional<ProcessInfo> now = process_info(expected.pid);
  return now && now->start_time == expected.start_time && now->pgid == expected.pgid && now->uid == expected.uid &&
         ::kill(static_cast<pid_t>(expected.pid), SIGKILL) == 0;
}

bool descends_from_this_process(long pid) {
  // Deeper than any tree a tool makes, and a bound on a chain that changes
  // while it is read.
  constexpr int kMaxAncestors = 64;
  const long self = static_cast<long>(::getpid());
  for (int i = 0; i < kMaxAncestors && pid > 1; ++i) {
    const std::optional<ProcessInfo> info = read_stat(pid);
    if (!info) return false;
    if (info->parent == self) return true;
    pid = info->parent;
  }
  return false;
}

}  // namespace proc
