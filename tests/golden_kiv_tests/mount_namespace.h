// Running a piece of a test in a mount namespace of its own, so that what
// it mounts is gone with it. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace golden {

// What in_mount_namespace() returns when the system refuses to make the
// namespace, or `body` says that it could not mount.
inline constexpr int kCannotMount = 77;

// Runs `body` in a child with a mount namespace of its own; its exit code,
// or kCannotMount.
inline int in_mount_namespace(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A container without CAP_SYS_ADMIN refuses both.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::_Exit(kCannotMount);
    }
    std::_Exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace golden
