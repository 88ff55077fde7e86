#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "os.h"
#include "proc/processes.h"
#include "proc/temp_dir.h"
#include "text.h"

namespace golden {

const std::string_view kExecutableExtension = "";

namespace {

constexpr std::string_view kHomePrefix = "golden_kiv-";
// Room a home needs below the temporary directory for the paths the tool
// makes in it (".../golden_kiv-XXXXXX/.yeb/kivery/<id of 64>/tmp/<name>").
constexpr size_t kHomePathRoom = 256;
// What the write test before the scenarios writes.
constexpr size_t kProbeBytes = 64 << 10;
constexpr std::string_view kMarkerSuffix = ".live";

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The groups a run recorded in its marker (see Lease::record_child): "pgid
// start-time" lines.
std::map<long, uint64_t> recorded_groups(int marker) {
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::pread(marker, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  std::map<long, uint64_t> groups;
  std::istringstream lines(text);
  long pgid = 0;
  uint64_t start_time = 0;
  while (lines >> pgid >> start_time) {
    if (pgid > 1) groups[pgid] = start_time;
  }
  return groups;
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
  const std::optional<proc::ProcessInfo> info = proc::process_info(pid);
  if (!info) return;
  // The child leads a group of its own (see the runner); one short write.
  const std::string line = std::to_string(pid) + " " + std::to_string(info->start_time) + "\n";
  (void)!::write(static_cast<int>(handle_), line.data(), line.size());
}

namespace {

// Opens the directory `name` in `parent` (or the path `name` when `parent`
// is AT_FDCWD) without following a link. The program owns what it removes,
// so a directory the tool left unreadable gets its owner's bits back first.
int open_dir_at(int parent, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, 0) == 0) fd = ::openat(parent, name, flags);
  return fd;
}

// Removes every entry of the directory `fd` that is not a directory itself,
// and returns the names of those that are, to be descended into. The first
// failure goes to `failed`, relative to the directory.
std::vector<std::string> remove_all_but_directories(int fd, std::error_code& ec, std::string& failed) {
  std::vector<std::string> directories;
  const int listing_fd = ::dup(fd);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    if (!ec) ec = last_error(), failed = ".";
    return directories;
  }
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      directories.emplace_back(name);
      continue;
    }
    // Entries can be removed only from a directory we may write to; the
    // bits are given back when the first removal shows they are missing.
    bool removed = ::unlinkat(fd, entry->d_name, 0) == 0;
    if (!removed && errno == EACCES && ::fchmod(fd, S_IRWXU) == 0) removed = ::unlinkat(fd, entry->d_name, 0) == 0;
    if (!removed && !ec) ec = last_error(), failed = name;
  }
  ::closedir(listing);
  return directories;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed) {
  struct stat top;
  if (::lstat(dir.c_str(), &top) != 0) return errno == ENOENT ? std::error_code() : (failed = dir, last_error());
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(dir.c_str()) == 0) return {};
    failed = dir;
    return last_error();
  }
  // Depth first, one descriptor open at a time: going down opens a child
  // by its name, coming back up opens "..". A path is never built, so any
  // depth works (a path of 2,000 levels is longer than the system takes),
  // and each directory is listed once.
  struct Level {
    std::string name;                      // in its parent; unused for the top
    std::vector<std::string> directories;  // still to descend into
  };
  std::error_code ec;
  std::string failed_name;
  std::filesystem::path where = dir;  // where the current directory lies, for a failure
  int fd = open_dir_at(AT_FDCWD, dir.c_str());
  if (fd < 0) {
    failed = dir;
    return last_error();
  }
  std::vector<Level> levels;
  levels.push_back({"", remove_all_but_directories(fd, ec, failed_name)});
  if (ec) failed = where / failed_name;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.directories.empty()) {
      const std::string name = std::move(level.directories.back());
      level.directories.pop_back();
      const int child = open_dir_at(fd, name.c_str());
      if (child < 0) {
        if (!ec) ec = last_error(), failed = where / name;
        continue;
      }
      ::close(fd);
      fd = child;
      where /= name;
      std::error_code level_ec;
      levels.push_back({name, remove_all_but_directories(fd, level_ec, failed_name)});
      if (level_ec && !ec) ec = level_ec, failed = where / failed_name;
      continue;
    }
    const std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    where = where.parent_path();
    if (fd < 0) {
      if (!ec) ec = last_error(), failed = where;
      return ec;
    }
    bool removed = ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
    if (!removed && errno == EACCES && ::fchmod(fd, S_IRWXU) == 0) {
      removed = ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
    }
    if (!removed && !ec) ec = last_error(), failed = where / name;
  }
  ::close(fd);
  if (::rmdir(dir.c_str()) != 0 && !ec) ec = last_error(), failed = dir;
  return ec;
}

std::vector<std::string> remove_homes_of_dead_runs() {
  std::vector<std::string> notes;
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
      if (std::vector<long> ended = proc::end_groups_of_dead_run(recorded_groups(fd)); !ended.empty()) {
        std::string note = "golden_kiv: ended " + std::to_string(ended.size()) +
                           (ended.size() == 1 ? " process" : " processes") +
                           " that a run killed outright left running (its home " + path_text(home) + "): pid";
        if (ended.size() > 1) note += "s";
        for (size_t i = 0; i < ended.size(); ++i) note += (i == 0 ? " " : ", ") + std::to_string(ended[i]);
        notes.push_back(note);
      }
      std::error_code ec;
      std::filesystem::path failed;
      if (::lstat(home.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == me) ec = remove_tree(home, failed);
      if (ec) {
        notes.push_back("golden_kiv: cannot remove " + path_text(failed) + " in the home " + path_text(home) +
                        " that a run killed outright left behind: " + ec.message() + "; the next run tries again");
      } else {
        // The marker goes last, so a sweep cut short leaves it to the next one.
        ::unlink(marker.c_str());
      }
    }
    ::close(fd);
  }
  return notes;
}

std::error_code temp_dir_error(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return last_error();
  if (dir.native().size() + kHomePathRoom > PATH_MAX) return std::make_error_code(std::errc::filename_too_long);
  // A full file system takes a directory, then fails the first write: a
  // small write, as a home's settings file and the tool's state make, tells.
  std::string probe = (dir / "golden_kiv-probe-XXXXXX").native();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  const std::string bytes(kProbeBytes, 'x');
  std::error_code ec;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ec = errno != 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ec;
}

EnvValue env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  if (!is_valid_utf8(value)) return {EnvValue::kNotText, {}};
  return {EnvValue::kText, value};
}

std::optional<std::string> env_text(const char* name) {
  EnvValue value = env_value(name);
  if (value.kind != EnvValue::kText) return std::nullopt;
  return std::move(value.text);
}

std::string path_utf8(const std::filesystem::path& path) {
  const LossyText text(path.native());
  return std::string(text.text());
}

// From the path's own bytes, so that an invalid byte shows as what it is.
std::string path_text(const std::filesystem::path& path) { return escaped(path.native(), Escaping::kOneLine); }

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

namespace {

struct Route {
  const StreamWriter* write;
  proc::Output output;
};

ssize_t write_routed(void* cookie, const char* bytes, size_t size) {
  const Route& route = *static_cast<const Route*>(cookie);
  (*route.write)(route.output, {bytes, size});
  // Said written even when a stop's deadline dropped it: the stream must
  // not fail and turn later writes away.
  return static_cast<ssize_t>(size);
}

}  // namespace

bool route_standard_streams(const StreamWriter& write) {
  // Made once, and kept to the end: the streams are written to as the
  // program exits.
  static Route out{&write, proc::Output::kStdout};
  static Route err{&write, proc::Output::kStderr};
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  const cookie_io_functions_t io{nullptr, write_routed, nullptr, nullptr};
  for (auto [stream, route, mode] : {std::tuple{&stdout, &out, _IOFBF}, std::tuple{&stderr, &err, _IONBF}}) {
    FILE* routed = ::fopencookie(route, "w", io);
    if (routed == nullptr) continue;
    (void)std::fflush(*stream);
    // Written out at each flush, which GoogleTest makes after every line.
    (void)std::setvbuf(routed, nullptr, mode, mode == _IONBF ? 0 : 65536);
    *stream = routed;
  }
  return terminal;
}

}  // namespace golden
