#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "home.h"
#include "proc/temp_dir.h"
#include "system_io.h"
#include "unique_fd.h"

namespace golden {
namespace {

constexpr std::string_view kHomePrefix = "golden_kiv-";
// Room a home needs below the temporary directory for the paths the tool
// makes in it (".../golden_kiv-XXXXXX/.yeb/kivery/<id of 64>/tmp/<name>").
constexpr size_t kHomePathRoom = 256;
// What the write test before the scenarios writes.
constexpr size_t kProbeBytes = 4 << 10;
constexpr std::string_view kMarkerSuffix = ".live";
// How often make_home_dir starts again when a sweep took its new marker.
constexpr int kHomeAttempts = 10;

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` names the file open as `fd`, without following a link.
bool names(const std::filesystem::path& path, int fd) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// flock, not fcntl locks: it belongs to this descriptor alone, which no
// child inherits (close-on-exec), and goes with the process.
int lock(int fd, int how) {
  int result = 0;
  do {
    result = ::flock(fd, how);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

Lease::~Lease() {
  if (handle_ != kNone) (void)::close(static_cast<int>(handle_));
}

void HeldMarker::note_not_removed() const {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  // Rewritten, not added to: a marker the tool made large is cut back.
  const std::string line = std::string(kNotRemovedLine) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
}

std::filesystem::path home_marker(const std::filesystem::path& dir) {
  std::filesystem::path marker = dir;
  marker += kMarkerSuffix;
  return marker;
}

std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease) {
  for (int attempt = 1;; ++attempt) {
    if (std::error_code ec = proc::make_private_temp_dir(kHomePrefix, dir)) return ec;
    const std::filesystem::path marker = home_marker(dir);
    UniqueFd fd(::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      const std::error_code ec = last_error();
      (void)::rmdir(dir.c_str());
      return ec;
    }
    if (lock(fd.get(), LOCK_EX) != 0) {
      // No locks here (ENOLCK on some network file systems): every home
      // would fail alike, so this one says why at once and leaves nothing.
      // A marker no one could lock is one no sweep took: it is still ours.
      const std::error_code ec = last_error();
      if (names(marker, fd.get())) (void)::unlink(marker.c_str());
      (void)::rmdir(dir.c_str());
      return ec;
    }
    if (names(marker, fd.get())) {
      lease.handle_ = fd.release();
      return {};
    }
    // Between the open and the lock, a run sweeping dead homes took this
    // marker for a dead one, and removed it with the home (empty still):
    // start again. rmdir, not a removal of a tree: a directory of that
    // name now would be another run's.
    (void)::rmdir(dir.c_str());
    if (attempt == kHomeAttempts) return std::make_error_code(std::errc::device_or_resource_busy);
  }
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
  const UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd) return last_error();
  const std::string bytes(kProbeBytes, 'x');
  std::error_code ec;
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ec = errno != 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
  } else if (lock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Each home's marker is locked as make_home_dir locks it; no one else
    // knows this file, so only a system without locks refuses.
    ec = last_error();
  }
  (void)::unlink(probe.c_str());
  return ec;
}

namespace {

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

// The names of the markers in `base`, read before any is acted on.
std::vector<std::string> markers_in(const std::filesystem::path& base) {
  std::vector<std::string> markers;
  const DirStream listing(::opendir(base.c_str()));
  if (!listing) return markers;
  // readdir_r is deprecated; readdir is safe on a stream no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > kHomePrefix.size() + kMarkerSuffix.size() && name.starts_with(kHomePrefix) &&
        name.ends_with(kMarkerSuffix)) {
      markers.emplace_back(name);
    }
  }
  return markers;
}

// Removes the home of the dead run whose marker is open as `fd` and
// locked, then the marker, with what is to be said of it in `notes`.
void sweep_dead_run(int fd, const std::filesystem::path& marker, const std::filesystem::path& home,
                    const RemovalProgress& progress, std::vector<std::string>& notes) {
  const MarkerRecord record = read_marker(fd);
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
  std::error_code ec;
  std::filesystem::path failed;
  struct stat dir;
  if (::lstat(home.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid()) {
    ec = remove_tree(home, failed, progress);
  }
  if (ec) {
    // Said by what the marker claims; it changes nothing else.
    const std::string left_by =
        record.not_removed ? "an earlier run that could not remove it" : "a run killed outright";
    notes.push_back("golden_kiv: cannot remove " + path_text(failed) + " in the home " + path_text(home) +
                    " left behind by " + left_by + ": " + ec.message() + "; the next run tries again");
  } else {
    // The marker goes last, so a sweep cut short leaves it to the next one.
    (void)::unlink(marker.c_str());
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
    struct stat named;
    if (::lstat(marker.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    const UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held;
    // A live run holds the lock; only a dead run's marker can be taken, and
    // only while its name still leads to what was opened.
    if (lock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 && same_file(held, named) &&
        names(marker, fd.get())) {
      sweep_dead_run(fd.get(), marker, home, progress, notes);
    }
  }
  return notes;
}

}  // namespace golden
