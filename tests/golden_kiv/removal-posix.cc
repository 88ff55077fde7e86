#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "removal.h"
#include "unique_fd.h"

namespace golden {
namespace {

// Directories held open at once by one removal, besides its top: enough
// for any tree a tool leaves in practice, few enough for the descriptor
// limit with removals running side by side.
constexpr size_t kOpenLevels = 32;
// How often a removal tells its caller how far it got.
constexpr uint64_t kProgressEntries = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::system_category()}; }

// What tells a directory from any other, and the mount it lies on.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mount = 0;  // 0 where the system cannot tell
  // Inode numbers are handed out per file system: two file systems (two
  // tmpfs mounts made alike) give the same number to different directories.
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

// Removes `name` (with `flags` as unlinkat takes them) from the directory
// open as `dir`. Entries can be removed only from a directory we may write
// to; its owner's bits are given back when the first try shows they are
// missing. On failure errno says why the entry is still there.
bool remove_entry(int dir, const char* name, int flags) {
  if (::unlinkat(dir, name, flags) == 0) return true;
  if (errno != EACCES) return false;
  if (::fchmod(dir, S_IRWXU) != 0) {
    errno = EACCES;  // the entry's own failure, not the bits'
    return false;
  }
  return ::unlinkat(dir, name, flags) == 0;
}

// Removes one tree depth first, with the directories on the way down held
// open (kOpenLevels of them, and the top), and a path never built, so any
// depth works and each directory is listed once.
class Removal {
 public:
  Removal(const std::filesystem::path& top, const RemovalProgress& progress) : top_(top), progress_(progress) {}
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // What the removal left and why (see remove_tree), with `failed` naming
  // where.
  std::error_code run(std::filesystem::path& failed);

 private:
  struct Level {
    std::string name;                      // in its parent; "" for the top
    DirId id;                              // as it was opened on the way down
    UniqueFd fd;                           // let go to stay within kOpenLevels
    std::vector<std::string> directories;  // still to descend into
  };
  // What a failure does to the rest of the removal.
  enum class Then { kGoOn, kEnd };

  void remove_directory_tree();
  std::error_code open_dir(int parent, const char* name, UniqueFd& fd, DirId& id) const;
  bool descend(const std::string& name);
  void climb();
  void remove_entries();
  bool step(bool removed);
  void fail(std::error_code ec, std::string_view name, Then then);

  const std::filesystem::path& top_;
  const RemovalProgress& progress_;
  std::vector<Level> levels_;
  DirId top_id_;
  std::error_code ec_;
  std::filesystem::path failed_;
  bool ended_ = false;
  uint64_t removed_ = 0, looked_at_ = 0, told_at_ = 0;
  std::chrono::steady_clock::time_point told_when_ = std::chrono::steady_clock::now();
};

// The one way a failure is kept, at `name` in the deepest directory ("" for
// that directory itself, and for the top before it is open). The first is what the caller hears,
// unless a later one ends the removal: that one says why the rest is still
// there. A stop names the whole tree, whose rest it leaves. The path is
// built here, once, not at every step.
void Removal::fail(std::error_code ec, std::string_view name, Then then) {
  const bool ends = then == Then::kEnd;
  ended_ = ended_ || ends;
  if (ec_ && !ends) return;
  ec_ = ec;
  failed_ = top_;
  if (ec == RemovalError::kStopped) return;
  for (size_t i = 1; i < levels_.size(); ++i) failed_ /= levels_[i].name;
  if (!name.empty()) failed_ /= name;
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
  fail(RemovalError::kStopped, "", Then::kEnd);
  return false;
}

// Opens the directory `name` in `parent` without following a link, and
// only on the top's mount (kMountPoint otherwise). The program owns what it
// removes, so a directory the tool left unreadable gets its owner's bits
// back first; the bits go through a handle already shown to be on that
// mount, never through the name, which the tool may have pointed elsewhere
// meanwhile.
std::error_code Removal::open_dir(int parent, const char* name, UniqueFd& fd, DirId& id) const {
  fd.reset(::openat(parent, name, kDirFlags));
  if (!fd && errno == EACCES) {
    const UniqueFd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return last_error();
    if (std::error_code ec = identify(handle.get(), "", id)) return ec;
    if (!id.same_mount(top_id_)) return RemovalError::kMountPoint;
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    if (::chmod(self.c_str(), S_IRWXU) != 0) return last_error();
    fd.reset(::openat(handle.get(), ".", kDirFlags));
  }
  if (!fd) return last_error();
  if (std::error_code ec = identify(fd.get(), "", id)) return ec;
  if (!id.same_mount(top_id_)) return RemovalError::kMountPoint;
  return {};
}

// Removes every entry of the deepest directory that is not a directory
// itself, and keeps the names of those that are, to be descended into.
void Removal::remove_entries() {
  Level& level = levels_.back();
  // A descriptor of the listing's own, which the stream closes; the
  // level's stays for the removals.
  UniqueFd listing_fd(::dup(level.fd.get()));
  const DirStream listing(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr);
  if (!listing) {
    fail(last_error(), "", Then::kGoOn);
    return;
  }
  (void)listing_fd.release();
  // readdir_r is deprecated; readdir is safe on a stream no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(level.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      level.directories.emplace_back(name);
      continue;
    }
    const bool removed = remove_entry(level.fd.get(), entry->d_name, 0);
    if (!removed && errno == ENOENT) continue;  // someone else removed it first
    if (!removed) fail(last_error(), name, Then::kGoOn);
    if (!step(removed)) return;
  }
}

// Goes into the directory `name` of the deepest one; false when it cannot
// (it is named as a failure, or gone).
bool Removal::descend(const std::string& name) {
  UniqueFd fd;
  DirId id;
  if (std::error_code ec = open_dir(levels_.back().fd.get(), name.c_str(), fd, id)) {
    // Gone: someone else removed it first.
    if (ec != std::errc::no_such_file_or_directory) fail(ec, name, Then::kGoOn);
    return false;
  }
  levels_.push_back({name, id, std::move(fd), {}});
  // The top stays open, and the kOpenLevels deepest: above those, climb()
  // proves where ".." leads.
  if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
  return true;
}

// Leaves the deepest directory, which is done, for its parent, and removes
// it there; ends the removal when it must give up.
void Removal::climb() {
  Level done = std::move(levels_.back());
  levels_.pop_back();
  Level& parent = levels_.back();
  if (!parent.fd) {
    // Past the open ones, ".." leads wherever the directory is now: it is
    // taken only when it is the very directory recorded on the way down.
    // Anywhere else the directory has moved, and nothing there is ours:
    // not even the names still to visit at that level.
    UniqueFd up(::openat(done.fd.get(), "..", kDirFlags));
    DirId id;
    if (!up || identify(up.get(), "", id) || !id.same_dir(parent.id)) {
      fail(RemovalError::kMoved, done.name, Then::kEnd);
      return;
    }
    parent.fd = std::move(up);
  }
  done.fd.reset();
  const bool removed = remove_entry(parent.fd.get(), done.name.c_str(), AT_REMOVEDIR);
  if (!removed) {
    // What is under that name now is not what was emptied: it was moved
    // away (with whatever it held), within the home or out of it.
    const std::error_code ec = last_error();
    DirId now;
    const bool moved = identify(parent.fd.get(), done.name.c_str(), now) || !now.same_dir(done.id);
    fail(moved ? std::error_code(RemovalError::kMoved) : ec, done.name, Then::kGoOn);
  }
  (void)step(removed);
}

void Removal::remove_directory_tree() {
  UniqueFd fd(::open(top_.c_str(), kDirFlags));
  // The top is the caller's own directory, named by the caller.
  if (!fd && errno == EACCES && ::chmod(top_.c_str(), S_IRWXU) == 0) fd.reset(::open(top_.c_str(), kDirFlags));
  if (!fd) {
    fail(last_error(), "", Then::kEnd);
    return;
  }
  if (std::error_code ec = identify(fd.get(), "", top_id_)) {
    fail(ec, "", Then::kEnd);
    return;
  }
  // The top itself may be a mount point (a tool run as root can mount over
  // its home): it is on its parent's mount, or left alone.
  DirId above;
  if (!identify(AT_FDCWD, top_.parent_path().c_str(), above) && !top_id_.same_mount(above)) {
    fail(RemovalError::kMountPoint, "", Then::kEnd);
    return;
  }
  levels_.push_back({"", top_id_, std::move(fd), {}});
  remove_entries();
  while (!ended_) {
    Level& level = levels_.back();
    if (!level.directories.empty()) {
      const std::string name = std::move(level.directories.back());
      level.directories.pop_back();
      if (descend(name)) remove_entries();
    } else if (levels_.size() > 1) {
      climb();
    } else {
      break;  // only the top is left, emptied
    }
  }
  if (ended_) return;
  levels_.clear();
  // The top goes by its name only while the name still leads to it.
  DirId now;
  if (identify(AT_FDCWD, top_.c_str(), now) || !now.same_dir(top_id_)) {
    fail(RemovalError::kMoved, "", Then::kGoOn);
  } else if (::rmdir(top_.c_str()) != 0) {
    fail(last_error(), "", Then::kGoOn);
  }
}

std::error_code Removal::run(std::filesystem::path& failed) {
  struct stat top;
  if (::lstat(top_.c_str(), &top) != 0) {
    if (errno != ENOENT) fail(last_error(), "", Then::kEnd);  // gone already: nothing to do
  } else if (!S_ISDIR(top.st_mode)) {
    if (::unlink(top_.c_str()) != 0) fail(last_error(), "", Then::kEnd);
  } else {
    remove_directory_tree();
  }
  if (ec_) failed = failed_;
  return ec_;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed,
                            const RemovalProgress& progress) {
  Removal removal(dir, progress);
  return removal.run(failed);
}

}  // namespace golden
