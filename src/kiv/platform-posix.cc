#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace kiv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code File::create_locked(const std::filesystem::path& path, File& out) {
  File file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  file.handle_ = fd;
  if (lock(fd, LOCK_EX) != 0) return last_error();
  // Until the lock above was ours, a clean-up could have taken the file for
  // an abandoned one and removed it; writing on would then lose the message.
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0) return last_error();
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named))
    return std::make_error_code(std::errc::no_such_file_or_directory);
  out = std::move(file);
  return {};
}

std::error_code File::open_locked(const std::filesystem::path& path, File& out) {
  File file;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  file.handle_ = fd;
  if (lock(fd, LOCK_EX) != 0) return last_error();
  out = std::move(file);
  return {};
}

std::error_code File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

std::error_code rename_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_if_unlocked(const std::filesystem::path& path, bool& removed) {
  removed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::error_code() : last_error();
  std::error_code ec;
  if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) ec = last_error();
  } else {
    // The writer may have renamed its finished file away after we opened it;
    // only the file we hold may go, never whatever took its name since.
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      if (::unlink(path.c_str()) == 0)
        removed = true;
      else if (errno != ENOENT)
        ec = last_error();
    }
  }
  ::close(fd);
  return ec;
}

std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code write_stdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::filesystem::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

}  // namespace kiv::platform
