#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform.h"
#include "proc/temp_dir.h"
#include "text.h"

namespace golden {

const std::string_view kExecutableExtension = "";

namespace {

constexpr std::string_view kHomePrefix = "golden_kiv-";
constexpr std::string_view kMarkerSuffix = ".live";

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What /proc says of a process: its group, its start time (clock ticks
// since boot, which with the pid tells it from any later process) and its
// owner.
struct ProcessInfo {
  long pgid = 0;
  unsigned long long start_time = 0;
  uid_t uid = 0;
};

std::optional<ProcessInfo> process_info(long pid) {
  // Plain system calls: this runs after every start of a child.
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
  fields >> state >> ppid >> info.pgid;
  for (int i = 0; i < 16; ++i) fields >> skip;
  fields >> info.start_time;
  if (!fields) return std::nullopt;
  // A process's files in /proc belong to its (effective) owner.
  info.uid = st.st_uid;
  return info;
}

std::vector<long> all_pids() {
  std::vector<long> pids;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return pids;
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(pid);
  }
  ::closedir(procs);
  return pids;
}

// Sends SIGKILL to `pid` if it is still the process `expected` describes.
// Through a pidfd, the check and the signal name the same process even if
// the pid is reused in between.
bool kill_if_same(long pid, const ProcessInfo& expected) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const std::optional<ProcessInfo> now = process_info(pid);
    const bool same =
        now && now->start_time == expected.start_time && now->pgid == expected.pgid && now->uid == expected.uid;
    const bool killed = same && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(fd);
    return killed;
  }
#endif
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Ends the process groups recorded in a dead run's marker: "pgid
// start-time" lines. A member counts only when it is this user's, in the
// recorded group, and started no earlier than the group's leader; and when
// a process still has the leader's pid, it must have the leader's start
// time, or the group id names a newer group and nothing of it is touched.
std::vector<long> end_recorded_groups(int marker) {
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::pread(marker, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  std::map<long, unsigned long long> groups;
  std::istringstream lines(text);
  long pgid = 0;
  unsigned long long start_time = 0;
  while (lines >> pgid >> start_time) {
    if (pgid > 1) groups[pgid] = start_time;
  }
  std::vector<long> ended;
  if (groups.empty()) return ended;
  const uid_t me = ::geteuid();
  const long self = ::getpid();
  std::map<long, std::vector<std::pair<long, ProcessInfo>>> members;
  for (long pid : all_pids()) {
    if (pid == self) continue;
    std::optional<ProcessInfo> info = process_info(pid);
    if (!info || info->uid != me || !groups.contains(info->pgid)) continue;
    members[info->pgid].emplace_back(pid, *info);
  }
  for (const auto& [group, processes] : members) {
    const unsigned long long leader_start = groups[group];
    bool same_group = true;
    for (const auto& [pid, info] : processes) {
      if (info.start_time < leader_start || (pid == group && info.start_time != leader_start)) same_group = false;
    }
    if (!same_group) continue;
    for (const auto& [pid, info] : processes) {
      if (kill_if_same(pid, info)) ended.push_back(pid);
    }
  }
  std::sort(ended.begin(), ended.end());
  return ended;
}

}  // namespace

Lease::~Lease() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

std::filesystem::path home_marker(const std::filesystem::path& dir) {
  std::filesystem::path marker = dir;
  marker += kMarkerSuffix;
  return marker;
}

std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease) {
  for (int attempt = 0;; ++attempt) {
    if (std::error_code ec = proc::make_private_temp_dir(kHomePrefix, dir)) return ec;
    const std::filesystem::path marker = home_marker(dir);
    int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::error_code ec = last_error();
      ::rmdir(dir.c_str());
      return ec;
    }
    // flock, not fcntl locks: it belongs to this descriptor alone, which no
    // child inherits (close-on-exec), and goes with the process.
    struct stat held, named;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(marker.c_str(), &named) == 0 &&
        same_file(held, named)) {
      lease.handle_ = fd;
      return {};
    }
    // Between the open and the lock, a run sweeping dead homes took this
    // marker for a dead one (and removed the home); start again.
    std::error_code ec = last_error();
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (attempt == 10) return ec ? ec : std::make_error_code(std::errc::device_or_resource_busy);
  }
}

void Lease::record_child(long pid) {
  if (handle_ == kNone) return;
  const std::optional<ProcessInfo> info = process_info(pid);
  if (!info) return;
  // The child leads a group of its own (see the runner); one short write.
  const std::string line = std::to_string(pid) + " " + std::to_string(info->start_time) + "\n";
  (void)!::write(static_cast<int>(handle_), line.data(), line.size());
}

std::vector<std::string> remove_homes_of_dead_runs() {
  std::vector<std::string> notes;
  std::error_code ec;
  const std::filesystem::path base = proc::temp_base().path;
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return notes;
  std::vector<std::string> markers;
  // readdir_r is deprecated; readdir is safe on a stream no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.size() > kHomePrefix.size() + kMarkerSuffix.size() && name.starts_with(kHomePrefix) &&
        name.ends_with(kMarkerSuffix)) {
      markers.emplace_back(name);
    }
  }
  ::closedir(listing);
  const uid_t me = ::geteuid();
  for (const std::string& name : markers) {
    const std::filesystem::path marker = base / name;
    const std::filesystem::path home = base / name.substr(0, name.size() - kMarkerSuffix.size());
    struct stat named, held, dir;
    if (::lstat(marker.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != me) continue;
    int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds the lock; only a dead run's marker can be taken.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && same_file(held, named) &&
        ::lstat(marker.c_str(), &named) == 0 && same_file(held, named)) {
      if (std::vector<long> ended = end_recorded_groups(fd); !ended.empty()) {
        std::string note = "golden_kiv: ended " + std::to_string(ended.size()) +
                           (ended.size() == 1 ? " process" : " processes") +
                           " that a run killed outright left running (its home " + path_text(home) + "): pid";
        if (ended.size() > 1) note += "s";
        for (size_t i = 0; i < ended.size(); ++i) note += (i == 0 ? " " : ", ") + std::to_string(ended[i]);
        notes.push_back(note);
      }
      if (::lstat(home.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == me) {
        std::filesystem::remove_all(home, ec);
      }
      // The marker goes last, so a sweep cut short leaves it to the next one.
      ::unlink(marker.c_str());
    }
    ::close(fd);
  }
  return notes;
}

std::string executable_problem(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "does not exist" : "cannot be looked at: " + std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "is not executable (no execute permission)";
  return "";
}

std::string temp_dir_problem(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string path_text(const std::filesystem::path& path) {
  LossyText text(path.native());
  return std::string(text.text());
}

std::string command_text(const std::filesystem::path& path) { return path.native(); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  bytes.clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      bytes.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ec = {errno, std::system_category()};
      break;
    }
  }
  ::close(fd);
  return ec;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  std::error_code ec;
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put >= 0) {
      bytes.remove_prefix(static_cast<size_t>(put));
    } else if (errno != EINTR) {
      ec = last_error();
      break;
    }
  }
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace golden
