#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <thread>

#include "platform.h"

namespace kiv::platform {
namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error(std::errc code) { return std::make_error_code(code); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISLNK(mode)) return Kind::kLink;
  if (S_ISFIFO(mode)) return Kind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::kDevice;
  return Kind::kOther;
}

int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Below the state root everything kiv uses is the user's alone: whoever
// else could write to it could plant a message, or take a lock.
std::error_code check_private(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return Refusal::kOtherOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refusal::kWritableByOthers;
  return {};
}

// The state root may be shared, as /tmp is (the administrator's, sticky),
// but nobody else may rename or remove what kiv keeps in it.
std::error_code check_root(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Refusal::kOtherOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return Refusal::kReplaceable;
  return {};
}

// A directory of the user's that lacks some of the owner's bits and has
// none for anybody else: what kiv made before it set its umask itself,
// under a umask that took the owner's read or search bit. It gets its 0700
// back; anything else is left to the user.
bool repairable(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         (st.st_mode & kPrivateDir) != kPrivateDir;
}

// Gives a directory of the user's its owner's bits back (see repairable()),
// through a descriptor that may be an O_PATH one: fchmod() takes none of
// those, but the descriptor's entry in /proc names the directory itself,
// never whatever took its name since.
bool repair(int fd, const struct stat& st) {
  if (!repairable(st)) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), kPrivateDir) == 0;
}

// A directory the user may not enter because another user owns it is
// refused as that, so that the message can say whose it is.
std::error_code refused_entry(const std::error_code& ec, const struct stat& st) {
  return ec == std::errc::permission_denied && st.st_uid != ::geteuid() ? Refusal::kOtherOwner : ec;
}

// A component of the path still to walk, and the link whose target it
// came from, if any: missing, it makes that link one that leads nowhere.
struct Part {
  std::string name;
  std::filesystem::path via;
};

// Opens the directory `path` names, one component at a time, following a
// link only when it belongs to the user or to root, as the kernel does with
// fs.protected_symlinks=1 in a sticky directory: otherwise whoever planted
// the link in a shared directory (/tmp) would choose where kiv makes its
// state. Each link is looked at through a descriptor of its own, so that
// it cannot be swapped between the look and the use. With `create`, a
// missing directory is made relative to its parent's descriptor, and then
// opened without following a link: one planted in the moment between is
// looked at like any other, and nothing is ever made where it points. On a
// refusal returns -1 and sets `refusal` (and `refused` to the link, for a
// link); otherwise -1 with errno on failure.
int open_directory(const std::filesystem::path& path, bool create, std::filesystem::path& refused,
                   std::error_code& refusal) {
  constexpr int kMaxLinks = 40;  // as the kernel's limit, MAXSYMLINKS
  std::vector<Part> rest;        // components still to walk, the next one last
  for (const auto& part : path.relative_path()) rest.push_back({part.string(), {}});
  std::reverse(rest.begin(), rest.end());
  std::filesystem::path walked = path.root_path();  // for the message only
  int fd = ::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int links = 0;
  const auto give_up = [&](std::error_code why, std::filesystem::path link = {}) {
    ::close(fd);
    refusal = why;
    refused = std::move(link);
    return -1;
  };
  while (fd >= 0 && !rest.empty()) {
    const Part part = std::move(rest.back());
    rest.pop_back();
    const std::string& name = part.name;
    if (name.empty() || name == ".") continue;
    int next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // What a link points at is the link's to provide: a typo there is not
      // "no state yet", and making it would put the state where the link,
      // not the user, said.
      if (!part.via.empty()) return give_up(Refusal::kDanglingLink, part.via);
      // "x/.." where x is missing names nothing yet; making x for it would
      // leave a stray directory behind. The system's own answer stands.
      const bool climbs = std::any_of(rest.begin(), rest.end(), [](const Part& p) { return p.name == ".."; });
      if (create && !climbs) {
        // A directory made in another user's directory is theirs to find
        // but not to enter: the administrator running kiv with that user's
        // HOME would lock them out of their own state. Only directories of
        // the user's or of the administrator's (such as /tmp) take new ones.
        struct stat parent;
        if (::fstat(fd, &parent) == 0 && parent.st_uid != ::geteuid() && parent.st_uid != 0)
          return give_up(Refusal::kInOtherUsersDir);
        // Modes come from set_process_defaults()'s umask: 0700 is exact.
        if (::mkdirat(fd, name.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
          const int saved = errno;
          ::close(fd);
          errno = saved;
          return -1;
        }
        next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      } else {
        errno = ENOENT;
      }
    }
    struct stat st;
    if (next < 0 || ::fstat(next, &st) != 0) {
      const int saved = errno;
      if (next >= 0) ::close(next);
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      fd = next;
      walked /= name;
      continue;
    }
    const std::filesystem::path link = walked / name;
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(next, "", target.data(), target.size());
    const int saved = errno;
    ::close(next);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return give_up(Refusal::kOtherUsersLink, link);
    if (size < 0 || ++links > kMaxLinks) {
      ::close(fd);
      errno = size < 0 ? saved : ELOOP;
      return -1;
    }
    target.resize(static_cast<std::size_t>(size));
    const std::filesystem::path to = target;
    std::vector<Part> parts;
    for (const auto& component : to.relative_path()) parts.push_back({component.string(), link});
    rest.insert(rest.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
    if (to.is_absolute()) {
      ::close(fd);
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      walked = "/";
    } else {
      walked = link.parent_path();
    }
  }
  if (fd < 0) return -1;
  // The walk's descriptor only names the place; this one can be listed.
  int dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (dir < 0 && errno == EACCES && ::fstat(fd, &st) == 0) {
    if (!repair(fd, st)) return give_up(refused_entry(error(std::errc::permission_denied), st));
    dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  // Readable but not searchable: nothing in it could be opened.
  if (dir >= 0 && ::fstat(dir, &st) == 0 && repairable(st)) (void)::fchmod(dir, kPrivateDir);
  return dir;
}

}  // namespace

std::error_code Dir::open(const std::filesystem::path& path, bool create, Dir& out,
                          std::filesystem::path* refused_link) {
  std::filesystem::path link;
  std::error_code refusal;
  const int fd = open_directory(path, create, link, refusal);
  if (refusal) {
    if (refused_link != nullptr) *refused_link = link;
    return refusal;
  }
  if (fd < 0) return last_error();
  struct stat st;
  std::error_code ec = ::fstat(fd, &st) == 0 ? check_root(st) : last_error();
  if (ec) {
    ::close(fd);
    return ec;
  }
  out.close();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

std::error_code Dir::open_dir(std::string_view name, bool create, Dir& out, bool* created) const {
  const std::string child(name);
  const int dir = static_cast<int>(handle_);
  if (created != nullptr) *created = false;
  if (create) {
    if (::mkdirat(dir, child.c_str(), kPrivateDir) == 0) {
      if (created != nullptr) *created = true;
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  const auto open_child = [&] { return ::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  int fd = open_child();
  struct stat st;
  if (fd < 0) {
    const std::error_code ec = last_error();
    if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ec;
    // With O_DIRECTORY a link is "not a directory"; say what it really is.
    if (S_ISLNK(st.st_mode)) return Refusal::kLink;
    // The parent is the user's alone (checked when it was opened): nobody
    // can swap the directory for a link between the check and the chmod.
    if (ec != std::errc::permission_denied || !repairable(st) || ::fchmodat(dir, child.c_str(), kPrivateDir, 0) != 0)
      return refused_entry(ec, st);
    fd = open_child();
    if (fd < 0) return last_error();
  }
  Dir opened;
  opened.handle_ = fd;
  opened.path_ = path_ / child;
  if (::fstat(fd, &st) != 0) return last_error();
  if (std::error_code ec = check_private(st)) return ec;
  // Readable but not searchable (0600): it opens, but nothing in it would.
  if (repairable(st) && ::fchmod(fd, kPrivateDir) != 0) return last_error();
  out = std::move(opened);
  return {};
}

std::error_code Dir::kind(std::string_view name, Kind& out) const {
  struct stat st;
  if (::fstatat(static_cast<int>(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return last_error();
    out = Kind::kMissing;
    return {};
  }
  out = kind_of(st.st_mode);
  return {};
}

std::error_code Dir::list(std::vector<Entry>& out) const {
  out.clear();
  const int dir = static_cast<int>(handle_);
  // A descriptor of its own, so that listing never moves this one's position.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  std::error_code ec;
  for (;;) {
    errno = 0;
    // readdir is safe on a stream no other thread uses; readdir_r, which the
    // check suggests, is deprecated by glibc.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::kOther;
    switch (entry->d_type) {
      case DT_REG:
        kind = Kind::kFile;
        break;
      case DT_DIR:
        kind = Kind::kDirectory;
        break;
      case DT_LNK:
        kind = Kind::kLink;
        break;
      case DT_FIFO:
        kind = Kind::kFifo;
        break;
      case DT_CHR:
      case DT_BLK:
        kind = Kind::kDevice;
        break;
      case DT_UNKNOWN:
        // Some file systems do not say; ask, still without following.
        ec = this->kind(name, kind);
        break;
      default:
        break;
    }
    if (ec) break;
    if (kind != Kind::kMissing) out.push_back({std::string(name), kind});
  }
  ::closedir(stream);
  return ec;
}

std::error_code Dir::remove(std::string_view name, bool directory) const {
  if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), directory ? AT_REMOVEDIR : 0) != 0)
    return last_error();
  return {};
}

std::error_code Dir::rename(std::string_view name, const Dir& to, std::string_view to_name) const {
  if (::renameat(static_cast<int>(handle_), std::string(name).c_str(), static_cast<int>(to.handle_),
                 std::string(to_name).c_str()) != 0)
    return last_error();
  return {};
}

std::error_code Dir::sync() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

void Dir::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code File::create(const Dir& dir, std::string_view name, File& out) {
  File file;
  int fd = ::openat(static_cast<int>(dir.handle_), std::string(name).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  if (fd < 0) return errno == ELOOP ? Refusal::kLink : last_error();
  file.handle_ = fd;
  out = std::move(file);
  return {};
}

std::error_code File::create_locked(const Dir& dir, std::string_view name, File& out) {
  File file;
  if (std::error_code ec = create(dir, name, file)) return ec;
  const int fd = static_cast<int>(file.handle_);
  if (flock_retrying(fd, LOCK_EX) != 0) {
    const std::error_code ec = last_error();
    // Nobody else has a use for the empty file; clean-up would only find it
    // unlocked later.
    (void)::unlinkat(static_cast<int>(dir.handle_), std::string(name).c_str(), 0);
    return ec;
  }
  // Until the lock above was ours, a clean-up could have taken the file for
  // an abandoned one and removed it; writing on would then lose the message.
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0) return last_error();
  if (::fstatat(static_cast<int>(dir.handle_), std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named))
    return error(std::errc::no_such_file_or_directory);
  out = std::move(file);
  return {};
}

std::error_code File::open_lock(const Dir& dir, std::string_view name, bool writable, File& out, bool* created) {
  const std::string child(name);
  const int dir_fd = static_cast<int>(dir.handle_);
  const int access = writable ? O_RDWR : O_RDONLY;
  File file;
  struct stat named;
  if (created != nullptr) *created = false;
  if (::fstatat(dir_fd, child.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return last_error();
    int fd = ::openat(dir_fd, child.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    if (fd >= 0) {
      file.handle_ = fd;
      out = std::move(file);
      if (created != nullptr) *created = true;
      return {};
    }
    // Another reader made it meanwhile: look at what it made.
    if (errno != EEXIST || ::fstatat(dir_fd, child.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  }
  // Looked at before it is opened: opening a device can do things of its
  // own, and a FIFO would be no lock at all.
  if (S_ISLNK(named.st_mode)) return Refusal::kLink;
  if (!S_ISREG(named.st_mode)) return Refusal::kNotRegularFile;
  if (named.st_nlink > 1) return Refusal::kHardLinked;
  int fd = ::openat(dir_fd, child.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? Refusal::kLink : last_error();
  file.handle_ = fd;
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return last_error();
  if (!same_file(opened, named) || !S_ISREG(opened.st_mode)) return Refusal::kNotRegularFile;
  if (std::error_code ec = check_private(opened)) return ec;
  if (opened.st_nlink > 1) return Refusal::kHardLinked;
  out = std::move(file);
  return {};
}

std::error_code File::open_read(const Dir& dir, std::string_view name, File& out) {
  int fd = ::openat(static_cast<int>(dir.handle_), std::string(name).c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? Refusal::kLink : last_error();
  out.close();
  out.handle_ = fd;
  return {};
}

std::error_code File::lock(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // flock cannot wait with a time limit; trying again at growing intervals
  // can, without a signal or a thread.
  milliseconds pause{1};
  for (;;) {
    if (flock_retrying(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return last_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return error(std::errc::timed_out);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds{50});
  }
}

// Open file description locks: unlike classic fcntl locks they belong to
// this descriptor, not to the process (which drops them on any close of the
// file), and on local file systems they are independent of flock(), which
// lock() uses on the same file.
std::error_code File::lock_brief(bool exclusive, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  struct flock range = {};
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  // As lock(): F_OFD_SETLKW has no time limit either.
  milliseconds pause{1};
  for (;;) {
    if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &range) == 0) return {};
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return last_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return error(std::errc::timed_out);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds{20});
  }
}

void File::unlock_brief() {
  struct flock range = {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  (void)::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &range);
}

std::error_code File::stat(Status& out) const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return last_error();
  out.kind = kind_of(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.untrusted = check_private(st);
  out.linked = st.st_nlink > 0;
  return {};
}

std::error_code File::read(char* buffer, std::size_t size, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code File::read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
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

std::error_code File::write_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code File::remove_if_unlocked(const Dir& dir, std::string_view name, bool& removed) {
  removed = false;
  File file;
  if (std::error_code ec = File::open_read(dir, name, file))
    return ec == std::errc::no_such_file_or_directory || ec == Refusal::kLink ? std::error_code() : ec;
  Status status;
  if (std::error_code ec = file.stat(status)) return ec;
  if (status.kind != Kind::kFile) return {};
  if (std::error_code ec = file.lock(std::chrono::steady_clock::time_point::min()))
    return ec == std::errc::timed_out ? std::error_code() : ec;
  // The writer may have renamed its finished file away after we opened it;
  // only the file we hold may go, never whatever took its name since.
  const std::string child(name);
  struct stat opened, named;
  if (::fstat(static_cast<int>(file.handle_), &opened) != 0 ||
      ::fstatat(static_cast<int>(dir.handle_), child.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named))
    return {};
  if (::unlinkat(static_cast<int>(dir.handle_), child.c_str(), 0) == 0) {
    removed = true;
    return {};
  }
  return errno == ENOENT ? std::error_code() : last_error();
}

namespace {
bool closed_streams[3] = {false, false, false};

// The termination signal that came since defer_termination(), 0 for none.
volatile std::sig_atomic_t termination = 0;

void note_termination(int signal) {
  if (termination == 0) termination = signal;
}

// A wait for a stream that a termination signal interrupted gives up.
std::error_code interrupted() { return termination != 0 ? error(std::errc::interrupted) : std::error_code(); }

// A stream shares its file description with whoever passed it on, and so
// its O_NONBLOCK: a parent's non-blocking pipe says "try again" where a
// blocking one would wait. Wait here instead.
std::error_code wait_for(int fd, short events) {
  pollfd watch = {fd, events, 0};
  while (::poll(&watch, 1, -1) < 0) {
    if (errno != EINTR) return last_error();
    if (std::error_code ec = interrupted()) return ec;
  }
  return {};
}

std::error_code write_all_to(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (std::error_code ec = wait_for(fd, POLLOUT)) return ec;
        continue;
      }
      if (errno != EINTR) return last_error();
      if (std::error_code ec = interrupted()) return ec;
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // Cut short by a signal: what is left is not written, and the caller
    // says so.
    if (!data.empty()) {
      if (std::error_code ec = interrupted()) return ec;
    }
  }
  return {};
}
}  // namespace

void set_process_defaults() {
  // With this umask mkdir(0700) and open(0600) make exactly those modes,
  // from the start: a directory never exists without its owner's bits.
  ::umask(077);
  // Past a file-size limit a write then fails with EFBIG, which kiv reports
  // and cleans up after, instead of the process dying without a word.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // A reader that went away (`kiv read id | head -c 1`) would otherwise end
  // kiv in the middle of a write, after it had acted and before it could
  // say so: a delivery in the inbox but not reported, a read's removals
  // neither synced nor named. The write fails with EPIPE instead.
  (void)std::signal(SIGPIPE, SIG_IGN);
}

std::error_code protect_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Open for the direction the stream is never used in, so that reading
    // standard input or writing standard output still fails as on a closed
    // descriptor. The lower numbers are all taken by now: this one gets fd.
    int placeholder = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (placeholder < 0) return last_error();
    if (placeholder != fd) {
      ::close(placeholder);
      return error(std::errc::bad_file_descriptor);
    }
    closed_streams[fd] = true;
  }
  return {};
}

bool standard_input_closed() { return closed_streams[STDIN_FILENO]; }
bool standard_output_closed() { return closed_streams[STDOUT_FILENO]; }

std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (std::error_code ec = wait_for(STDIN_FILENO, POLLIN)) return ec;
    } else if (errno != EINTR) {
      return last_error();
    } else if (std::error_code ec = interrupted()) {
      return ec;
    }
  }
}

std::error_code write_stdout(std::string_view data) { return write_all_to(STDOUT_FILENO, data); }

std::error_code write_stderr(std::string_view data) { return write_all_to(STDERR_FILENO, data); }

void defer_termination() {
  struct sigaction action = {};
  action.sa_handler = note_termination;
  // No SA_RESTART: a write or a wait for a stream that will not move (a
  // reader that never reads) returns, so the signal is not deferred for ever.
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) (void)::sigaction(signal, &action, nullptr);
}

const char* termination_signal() {
  switch (termination) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return nullptr;
  }
}

std::optional<std::filesystem::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

const char* home_variable() { return "HOME"; }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::error_code wall_clock(std::int64_t& seconds, std::int32_t& nanoseconds) {
  struct timespec now = {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return last_error();
  seconds = static_cast<std::int64_t>(now.tv_sec);
  nanoseconds = static_cast<std::int32_t>(now.tv_nsec);
  return {};
}

std::optional<std::uint32_t> owner_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

}  // namespace kiv::platform
