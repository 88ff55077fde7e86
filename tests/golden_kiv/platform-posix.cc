#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform.h"
#include "text.h"

namespace golden {

const std::string_view kExecutableExtension = "";

namespace {

constexpr std::string_view kHomePrefix = "golden_kiv-";
constexpr std::string_view kMarkerSuffix = ".live";

std::error_code last_error() { return {errno, std::system_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::error_code make_private_temp_dir(std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return ec;
  // mkdtemp picks an unused name atomically and creates the directory 0700.
  std::string templ = (base / (std::string(kHomePrefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return last_error();
  dir = templ;
  return {};
}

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
    if (std::error_code ec = make_private_temp_dir(dir)) return ec;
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

void remove_homes_of_dead_runs() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return;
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
      if (::lstat(home.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == me) {
        std::filesystem::remove_all(home, ec);
      }
      // The marker goes last, so a sweep cut short leaves it to the next one.
      ::unlink(marker.c_str());
    }
    ::close(fd);
  }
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
