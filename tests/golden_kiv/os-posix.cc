#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
#include <tuple>
#include <vector>

#include "dead_runs.h"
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
constexpr size_t kProbeBytes = 4 << 10;
constexpr std::string_view kMarkerSuffix = ".live";

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The first kMarkerReadLimit bytes of a marker, and whether more follow: a
// marker the tool made huge costs no more than one that is not.
MarkerRecord read_marker(int marker) {
  std::string text(kMarkerReadLimit + 1, '\0');
  size_t got = 0;
  for (ssize_t n;
       got < text.size() && (n = ::pread(marker, &text[got], text.size() - got, static_cast<off_t>(got))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  const bool cut = got > kMarkerReadLimit;
  text.resize(std::min(got, kMarkerReadLimit));
  return parse_marker(text, cut);
}

// When the run that made `marker` began, in process start-time units (clock
// ticks since boot), from the marker's birth time, which its owner cannot
// set; 0 when the file system does not keep one.
uint64_t run_began(int marker) {
#ifndef STATX_BTIME
  (void)marker;
  return 0;
#else
  struct statx stx;
  if (::statx(marker, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return 0;
  timespec real, boot;
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  const auto ns = [](int64_t s, int64_t ns) { return s * 1'000'000'000 + ns; };
  // A second's slack: start times are counted in whole ticks, and the two
  // clocks are read one after the other.
  const int64_t since_boot = ns(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) - ns(real.tv_sec, real.tv_nsec) +
                             ns(boot.tv_sec, boot.tv_nsec) - 1'000'000'000;
  if (since_boot <= 0) return 0;
  return static_cast<uint64_t>(since_boot / 1'000'000 * ::sysconf(_SC_CLK_TCK) / 1000);
#endif
}

std::string pids_text(const std::vector<long>& pids) {
  std::string text = pids.size() == 1 ? "pid" : "pids";
  for (size_t i = 0; i < pids.size(); ++i) text += (i == 0 ? " " : ", ") + std::to_string(pids[i]);
  return text;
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

// Directories held open at once by one removal, besides its top: enough
// for any tree a tool leaves in practice, few enough for the descriptor
// limit with removals running side by side.
constexpr size_t kOpenLevels = 32;
// How often a removal tells its caller how far it got.
constexpr uint64_t kProgressEntries = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

// What tells a directory from any other, and the mount it lies on.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mount = 0;  // 0 where the system cannot tell
  bool same_dir(const DirId& other) const { return dev == other.dev && ino == other.ino; }
  // A bind mount of the same file system has the same st_dev: only the
  // mount id tells it apart.
  bool same_mount(const DirId& other) const {
    return dev == other.dev && (mount == 0 || other.mount == 0 || mount == other.mount);
  }
};

// The id of `name` in `at`, or of `at` itself when `name` is "", without
// following a link.
std::error_code identify(int at, const char* name, DirId& id) {
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
#ifdef STATX_MNT_ID
  struct statx stx;
  if (::statx(at, name, flags, STATX_INO | STATX_MNT_ID, &stx) == 0) {
    id = {makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, 0};
    if (stx.stx_mask & STATX_MNT_ID) {
      id.mount = stx.stx_mnt_id;
      return {};
    }
  } else if (errno != ENOSYS) {
    return last_error();
  }
#endif
  // Before Linux 5.8 statx gives no mount id; name_to_handle_at does, on a
  // file system that hands out handles.
  struct stat st;
  if (::fstatat(at, name, &st, flags) != 0) return last_error();
  id = {st.st_dev, st.st_ino, 0};
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(at, name, handle, &mount, *name == '\0' ? AT_EMPTY_PATH : 0) == 0) {
    id.mount = static_cast<uint64_t>(mount) + 1;  // never 0, which means unknown
  }
  return {};
}

// Removes one tree depth first, with the directories on the way down held
// open (kOpenLevels of them, and the top), and a path never built, so any
// depth works and each directory is listed once.
class Removal {
 public:
  Removal(const std::filesystem::path& top, const RemovalProgress& progress) : top_(top), progress_(progress) {}
  ~Removal() {
    for (const Level& level : levels_) {
      if (level.fd >= 0) ::close(level.fd);
    }
  }
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  std::error_code run(std::filesystem::path& failed);

 private:
  struct Level {
    std::string name;                      // in its parent; "" for the top
    DirId id;                              // as it was opened on the way down
    int fd = -1;                           // -1 once closed to stay within kOpenLevels
    std::vector<std::string> directories;  // still to descend into
  };

  int open_dir(int parent, const char* name, DirId& id);
  bool descend(const std::string& name);
  bool climb();
  void remove_entries();
  bool step(bool removed);
  void fail(std::error_code ec, std::string_view name);

  const std::filesystem::path& top_;
  const RemovalProgress& progress_;
  std::vector<Level> levels_;
  DirId top_id_;
  std::error_code ec_;
  std::filesystem::path failed_;
  bool given_up_ = false;
  uint64_t removed_ = 0, looked_at_ = 0, told_at_ = 0;
  std::chrono::steady_clock::time_point told_when_ = std::chrono::steady_clock::now();
};

// The first failure, named from the directories open now: the path is
// built once, not at every step.
void Removal::fail(std::error_code ec, std::string_view name) {
  const bool ends_it = ec == RemovalError::kMoved && given_up_;
  if (ec_ && !ends_it) return;
  std::filesystem::path where = top_;
  for (size_t i = 1; i < levels_.size(); ++i) where /= levels_[i].name;
  if (!name.empty()) where /= name;
  ec_ = ec;
  failed_ = std::move(where);
}

// Notes one entry dealt with, removed or not, and tells the caller now and
// then how many are gone; false once the caller said stop. Counted by the
// entries looked at, so that one that fails at each entry is told of too.
bool Removal::step(bool removed) {
  if (removed) ++removed_;
  ++looked_at_;
  if (!progress_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (looked_at_ - told_at_ < kProgressEntries && now - told_when_ < kProgressInterval) return true;
  told_at_ = looked_at_;
  told_when_ = now;
  if (progress_(removed_)) return true;
  given_up_ = true;
  ec_ = RemovalError::kStopped;
  failed_ = top_;
  return false;
}

// Opens the directory `name` in `parent` without following a link, and
// only on the top's mount. The program owns what it removes, so a directory
// the tool left unreadable gets its owner's bits back first; the bits go
// through a handle already shown to be on that mount, never through the
// name, which the tool may have pointed elsewhere meanwhile.
int Removal::open_dir(int parent, const char* name, DirId& id) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == EACCES) {
    const int path_fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return -1;
    if (identify(path_fd, "", id) || !id.same_mount(top_id_)) {
      ::close(path_fd);
      errno = EXDEV;
      return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    if (::chmod(self.c_str(), S_IRWXU) == 0) fd = ::openat(path_fd, ".", flags);
    ::close(path_fd);
    if (fd < 0) return -1;
  }
  if (fd < 0) return -1;
  if (std::error_code ec = identify(fd, "", id)) {
    ::close(fd);
    errno = ec.value();
    return -1;
  }
  if (!id.same_mount(top_id_)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

// Removes every entry of the deepest directory that is not a directory
// itself, and keeps the names of those that are, to be descended into.
void Removal::remove_entries() {
  Level& level = levels_.back();
  const int listing_fd = ::dup(level.fd);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    fail(last_error(), "");
    return;
  }
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(level.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      level.directories.emplace_back(name);
      continue;
    }
    // Entries can be removed only from a directory we may write to; the
    // bits are given back when the first removal shows they are missing.
    bool removed = ::unlinkat(level.fd, entry->d_name, 0) == 0;
    if (!removed && errno == EACCES && ::fchmod(level.fd, S_IRWXU) == 0) {
      removed = ::unlinkat(level.fd, entry->d_name, 0) == 0;
    }
    if (!removed && errno == ENOENT) continue;  // someone else removed it first
    if (!removed) fail(last_error(), name);
    if (!step(removed)) break;
  }
  ::closedir(listing);
}

// Goes into the directory `name` of the deepest one; false when it cannot
// (it is named as a failure, or gone).
bool Removal::descend(const std::string& name) {
  DirId id;
  const int fd = open_dir(levels_.back().fd, name.c_str(), id);
  if (fd < 0) {
    if (errno == EXDEV) {
      fail(RemovalError::kMountPoint, name);
    } else if (errno != ENOENT) {
      fail(last_error(), name);
    }
    return false;
  }
  levels_.push_back({name, id, fd, {}});
  // The top stays open, and the kOpenLevels deepest: above those, climb()
  // proves where ".." leads.
  if (levels_.size() > kOpenLevels + 1) {
    Level& far = levels_[levels_.size() - 1 - kOpenLevels];
    ::close(far.fd);
    far.fd = -1;
  }
  return true;
}

// Leaves the deepest directory, which is done, for its parent, and removes
// it there; false when the removal must give up.
bool Removal::climb() {
  Level done = std::move(levels_.back());
  levels_.pop_back();
  Level& parent = levels_.back();
  if (parent.fd < 0) {
    // Past the open ones, ".." leads wherever the directory is now: it is
    // taken only when it is the very directory recorded on the way down.
    // Anywhere else the directory has moved, and nothing there is ours.
    const int up = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DirId id;
    if (up < 0 || identify(up, "", id) || !id.same_dir(parent.id)) {
      if (up >= 0) ::close(up);
      ::close(done.fd);
      given_up_ = true;
      fail(RemovalError::kMoved, done.name);
      return false;
    }
    parent.fd = up;
  }
  ::close(done.fd);
  bool removed = ::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR) == 0;
  if (!removed && errno == EACCES && ::fchmod(parent.fd, S_IRWXU) == 0) {
    removed = ::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR) == 0;
  }
  if (!removed) {
    // What is under that name now is not what was emptied: it was moved
    // away (with whatever it held), within the home or out of it.
    const std::error_code ec = last_error();
    DirId now;
    if (identify(parent.fd, done.name.c_str(), now) || !now.same_dir(done.id)) {
      fail(RemovalError::kMoved, done.name);
    } else {
      fail(ec, done.name);
    }
  }
  return step(removed);
}

std::error_code Removal::run(std::filesystem::path& failed) {
  DirId top;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(top_.c_str(), flags);
  // The top is the caller's own directory, named by the caller.
  if (fd < 0 && errno == EACCES && ::chmod(top_.c_str(), S_IRWXU) == 0) fd = ::open(top_.c_str(), flags);
  if (fd < 0 || identify(fd, "", top)) {
    failed = top_;
    const std::error_code ec = last_error();
    if (fd >= 0) ::close(fd);
    return ec;
  }
  // The top itself may be a mount point (a tool run as root can mount over
  // its home): it is on its parent's mount, or left alone.
  DirId above;
  if (!identify(AT_FDCWD, top_.parent_path().c_str(), above) && !top.same_mount(above)) {
    ::close(fd);
    failed = top_;
    return RemovalError::kMountPoint;
  }
  top_id_ = top;
  levels_.push_back({"", top, fd, {}});
  remove_entries();
  while (!given_up_ && !levels_.empty()) {
    Level& level = levels_.back();
    if (!level.directories.empty()) {
      const std::string name = std::move(level.directories.back());
      level.directories.pop_back();
      if (descend(name)) remove_entries();
      continue;
    }
    if (levels_.size() == 1) break;
    if (!climb()) break;
  }
  if (!given_up_) {
    ::close(levels_.front().fd);
    levels_.clear();
    // The top goes by its name only while the name still leads to it.
    DirId now;
    if (identify(AT_FDCWD, top_.c_str(), now) || !now.same_dir(top)) {
      fail(RemovalError::kMoved, "");
    } else if (::rmdir(top_.c_str()) != 0) {
      fail(last_error(), "");
    }
  }
  if (ec_) failed = failed_;
  return ec_;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed,
                            const RemovalProgress& progress) {
  struct stat top;
  if (::lstat(dir.c_str(), &top) != 0) return errno == ENOENT ? std::error_code() : (failed = dir, last_error());
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(dir.c_str()) == 0) return {};
    failed = dir;
    return last_error();
  }
  Removal removal(dir, progress);
  return removal.run(failed);
}

void note_home_not_removed(const std::filesystem::path& home) {
  // Never blocks on a FIFO the tool put in the marker's place.
  const int fd = ::open(home_marker(home).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Rewritten, not added to: the children it names have been ended, and a
  // marker the tool made large is cut back.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
    const std::string line = std::string(kNotRemovedLine) + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

namespace {

// The names of the markers in `base`, read before any is acted on.
std::vector<std::string> markers_in(const std::filesystem::path& base) {
  std::vector<std::string> markers;
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return markers;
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
  return markers;
}

// What the sweep says about a dead run's marker: the processes it ended and
// spared, and the lines of the marker it did not use.
void note_marker(const MarkerRecord& record, const Ending& ending, const std::filesystem::path& marker,
                 const std::filesystem::path& home, const std::string& left_by, std::vector<std::string>& notes) {
  if (!ending.ended.empty()) {
    notes.push_back("golden_kiv: ended " + std::to_string(ending.ended.size()) +
                    (ending.ended.size() == 1 ? " process" : " processes") + " that " + left_by +
                    " left running (its home " + path_text(home) + "): " + pids_text(ending.ended));
  }
  if (!ending.spared.empty()) {
    notes.push_back("golden_kiv: left alone " + pids_text(ending.spared) + ", named in the marker " +
                    path_text(marker) + " but not started by its run with that home");
  }
  if (record.ignored > 0 || record.cut) {
    std::string what;
    if (record.ignored > 0) {
      what = std::to_string(record.ignored) + (record.ignored == 1 ? " line" : " lines") +
             " that golden_kiv does not write";
    }
    if (record.cut) {
      what += (what.empty() ? "all past the first " : ", and all past the first ") + std::to_string(kMarkerReadLimit) +
              " bytes";
    }
    notes.push_back("golden_kiv: ignored " + what + ", in the marker " + path_text(marker));
  }
}

// Ends the processes and removes the home of the dead run whose marker is
// open as `fd` and locked, then the marker.
void sweep_dead_run(int fd, const std::filesystem::path& marker, const std::filesystem::path& home,
                    const RemovalProgress& progress, std::vector<std::string>& notes) {
  const MarkerRecord record = read_marker(fd);
  // Said by what the marker claims; it changes nothing else.
  const std::string left_by = record.not_removed ? "an earlier run that could not remove it" : "a run killed outright";
  const Ending ending = end_processes_of_dead_run(record, {command_text(home), run_began(fd)});
  note_marker(record, ending, marker, home, left_by, notes);
  std::error_code ec;
  std::filesystem::path failed;
  struct stat dir;
  if (::lstat(home.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid()) {
    ec = remove_tree(home, failed, progress);
  }
  if (ec) {
    notes.push_back("golden_kiv: cannot remove " + path_text(failed) + " in the home " + path_text(home) +
                    " left behind by " + left_by + ": " + ec.message() + "; the next run tries again");
  } else {
    // The marker goes last, so a sweep cut short leaves it to the next one.
    ::unlink(marker.c_str());
  }
}

}  // namespace

std::vector<std::string> remove_homes_of_dead_runs(const RemovalProgress& progress) {
  std::vector<std::string> notes;
  const std::filesystem::path base = proc::temp_base().path;
  for (const std::string& name : markers_in(base)) {
    // The caller hears a stop between homes too, not only inside a large one.
    if (progress && !progress(0)) break;
    const std::filesystem::path marker = base / name;
    const std::filesystem::path home = base / name.substr(0, name.size() - kMarkerSuffix.size());
    struct stat named, held;
    if (::lstat(marker.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds the lock; only a dead run's marker can be taken.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && same_file(held, named) &&
        ::lstat(marker.c_str(), &named) == 0 && same_file(held, named)) {
      sweep_dead_run(fd, marker, home, progress, notes);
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
