#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "proc/processes.h"
#include "process_walk.h"

namespace proc {
namespace {

// Sends SIGKILL to `expected.pid` if it is still the process `expected`
// describes. Through a pidfd, the check and the signal name the same
// process even if the pid is reused in between.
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
  return ::kill(static_cast<pid_t>(expected.pid), SIGKILL) == 0;
}

}  // namespace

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

namespace {

// What /proc/PID/stat says, with the process's state letter ('Z' for one
// that has ended and not yet been collected).
std::optional<ProcessInfo> read_stat(long pid, char* state_letter) {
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
  // A process's files in /proc belong to its (effective) owner.
  info.uid = st.st_uid;
  if (state_letter != nullptr) *state_letter = state.empty() ? '?' : state[0];
  return info;
}

}  // namespace

std::optional<ProcessInfo> process_info(long pid) { return read_stat(pid, nullptr); }

std::vector<long> running_members_of_group(long pgid) {
  std::vector<long> members;
  const uid_t me = ::geteuid();
  for (long pid : all_pids()) {
    char state = '?';
    const std::optional<ProcessInfo> info = read_stat(pid, &state);
    if (info && info->pgid == pgid && info->uid == me && state != 'Z') members.push_back(pid);
  }
  return members;
}

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> processes;
  for (long pid : all_pids()) {
    // One that ended since the listing is simply left out.
    if (std::optional<ProcessInfo> info = process_info(pid)) processes.push_back(*info);
  }
  return processes;
}

std::vector<long> end_groups_of_dead_run(const std::map<long, uint64_t>& groups) {
  std::vector<long> ended;
  const uid_t me = ::geteuid();
  const long self = ::getpid();
  const long own_group = ::getpgrp();
  std::map<long, std::vector<ProcessInfo>> members;
  for (const ProcessInfo& info : all_processes()) {
    // Group 1 and below are no child's; our own group is the caller's.
    if (info.pid == self || info.uid != me || info.pgid <= 1 || info.pgid == own_group) continue;
    if (groups.contains(info.pgid)) members[info.pgid].push_back(info);
  }
  for (const auto& member : members) {
    // Named, not bound: clang before 16 cannot capture a structured binding.
    const long group = member.first;
    const std::vector<ProcessInfo>& processes = member.second;
    const uint64_t leader_start = groups.at(group);
    // A member older than the recorded leader, or a leader with another
    // start time, means the id was handed out again: a newer group.
    const bool same_group = std::none_of(processes.begin(), processes.end(), [&](const ProcessInfo& info) {
      return info.start_time < leader_start || (info.pid == group && info.start_time != leader_start);
    });
    if (!same_group) continue;
    for (const ProcessInfo& info : processes) {
      if (kill_if_same(info)) ended.push_back(info.pid);
    }
  }
  std::sort(ended.begin(), ended.end());
  return ended;
}

}  // namespace proc
