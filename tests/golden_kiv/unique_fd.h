// A POSIX descriptor, and a directory stream, that close themselves: what
// the removal and the home open is never closed by hand, on any path out.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace golden {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`, which may be -1 (a failed open: holds nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to whoever closes it next (fdopendir, a Lease).
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds, keeping errno as it was: callers read errno after
  // the failure that made them let go.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      (void)::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct CloseDir {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

}  // namespace golden
