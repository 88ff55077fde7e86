// Removing a home whatever the tool did to it, and whatever moves beside
// it meanwhile.
#include "removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mount_namespace.h"
#include "scratch.h"

namespace golden {
namespace {

// Builds a tree as a tool might leave it, as an unprivileged user (root
// reads and removes anything, which would hide a fault), takes the
// permission bits from a directory inside, from its parent and from the
// top, and removes it; exits 0 when all of it is gone.
[[noreturn]] void remove_unreadable_tree_as_a_user() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(10);
  char base_template[] = "/tmp/golden_kiv_os_test-XXXXXX";
  if (::mkdtemp(base_template) == nullptr) std::_Exit(11);
  const std::filesystem::path top = std::filesystem::path(base_template) / "home";
  std::filesystem::create_directories(top / ".yeb" / "a" / "b");
  std::ofstream(top / ".yeb" / "a" / "b" / "f") << "x";
  std::filesystem::create_symlink("/", top / ".yeb" / "link");
  for (const auto& dir : {top / ".yeb" / "a" / "b", top / ".yeb" / "a", top / ".yeb", top}) {
    if (::chmod(dir.c_str(), 0) != 0) std::_Exit(12);
  }
  std::filesystem::path failed;
  const std::error_code ec = remove_tree(top, failed);
  const bool gone = !std::filesystem::exists(top);
  std::filesystem::remove(base_template);
  std::_Exit(!ec && gone ? 0 : 1);
}

// A home goes with everything the tool left in it, whatever permission
// bits the tool took away: the program owns its homes.
TEST(RemovalDeathTest, RemoveTreeGivesBackTheBitsItNeeds) {
  EXPECT_EXIT(remove_unreadable_tree_as_a_user(), testing::ExitedWithCode(0), "");
}

// What cannot be removed is named, and the rest goes all the same. Needs
// root, to leave a user's home holding a directory of root's.
TEST(RemovalDeathTest, RemoveTreeNamesWhatItCannotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an entry its user cannot remove";
  // Made here, so that only this test's own directory is cleaned up after
  // it: tests run side by side.
  char base[] = "/tmp/golden_kiv_os_test-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  EXPECT_EXIT(
      {
        const std::filesystem::path top = std::filesystem::path(base) / "home";
        std::filesystem::create_directories(top / "roots" / "deep");
        std::filesystem::create_directories(top / "users" / "deep");
        for (const auto& path : {std::filesystem::path(base), top, top / "users", top / "users" / "deep"}) {
          if (::chown(path.c_str(), 65534, 65534) != 0) std::_Exit(12);
        }
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(10);
        std::filesystem::path failed;
        const std::error_code ec = remove_tree(top, failed);
        const bool named = ec && failed.string().find("/home/roots") != std::string::npos;
        const bool rest_gone = !std::filesystem::exists(top / "users");
        std::_Exit(named && rest_gone ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The entries of root's are root's to remove.
  std::filesystem::remove_all(base);
}

// Makes below `top` a chain of `depth` directories, each named `name` and
// holding `files` empty files. Through descriptors, as its path soon grows
// past what the system takes.
void make_chain(const std::filesystem::path& top, const char* name, int depth, int files) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open holds nothing to leak.
  // cppcheck-suppress resourceLeak
  ASSERT_GE(fd, 0) << top;
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, name, 0700), 0) << level;
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << level;
    for (int i = 0; i < files; ++i) {
      const int file = ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
    }
  }
  ::close(fd);
}

// The entries below `dir`, itself included.
size_t entries_in(const std::filesystem::path& dir) {
  size_t count = 1;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// Something outside the home, each entry holding a file, that a removal of
// the home must leave as it is.
struct Bystanders {
  explicit Bystanders(std::filesystem::path dir) : dir_(std::move(dir)) {
    for (const std::string& name : names_) {
      std::filesystem::create_directories(dir_ / name);
      std::ofstream(dir_ / name / "keep") << "keep";
    }
  }
  // The names of the entries that lost their file.
  std::vector<std::string> touched() const {
    std::vector<std::string> lost;
    for (const std::string& name : names_) {
      if (!std::filesystem::exists(dir_ / name / "keep")) lost.push_back(name);
    }
    return lost;
  }
  std::filesystem::path dir_;
  // The names the home's own directories have, so that a removal that
  // lost its way finds them here.
  std::vector<std::string> names_ = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"};
};

// A directory moved out of the home while the home is removed is given up
// and named, and nothing where it went is touched: not when the moved one
// is a directory of the home itself (whose parent is held open), nor when
// it lies far above the directory being emptied (reached back by "..").
TEST(RemovalTest, RemoveTreeGivesUpOnADirectoryMovedOut) {
  for (const int moved_depth : {1, 10}) {
    ScratchDir scratch;
    const std::filesystem::path home = scratch.path() / "home";
    const Bystanders victim(scratch.path() / "victim");
    // Chains deeper than the directories a removal holds open, each with
    // a file at its top that goes first when its chain is entered.
    for (const std::string& name : victim.names_) {
      std::filesystem::create_directories(home / name);
      std::ofstream(home / name / "top") << "";
      make_chain(home / name, "c", 99, 3);
    }
    std::filesystem::path moved;
    const auto progress = [&](uint64_t) {
      if (!moved.empty()) return true;
      // As a tool left running would: the chain being emptied goes.
      for (const std::string& name : victim.names_) {
        if (std::filesystem::exists(home / name) && !std::filesystem::exists(home / name / "top")) moved = home / name;
      }
      for (int level = 1; level < moved_depth; ++level) moved /= "c";
      EXPECT_EQ(::rename(moved.c_str(), (victim.dir_ / "moved").c_str()), 0) << moved;
      return true;
    };
    std::filesystem::path failed;
    const std::error_code ec = remove_tree(home, failed, progress);
    ASSERT_FALSE(moved.empty()) << "the removal never said how far it got";
    EXPECT_EQ(ec, RemovalError::kMoved) << ec.message() << " at depth " << moved_depth;
    EXPECT_EQ(failed, moved) << "at depth " << moved_depth;
    EXPECT_EQ(victim.touched(), std::vector<std::string>{}) << "at depth " << moved_depth;
    EXPECT_TRUE(std::filesystem::is_directory(victim.dir_ / "moved"));
  }
}

// A directory moved out of the home while the removal is deep inside it is
// given up when the removal climbs back out through "..", which now leads
// to where it went: the directories still to visit beside it are looked
// for in the home, never there, though entries of the same names wait
// there. Each of ten siblings runs deeper than the directories a removal
// holds open, so the climb back to their parent goes by "..".
TEST(RemovalTest, RemoveTreeGivesUpOnAMovedDirectoryWhoseSiblingsAreLeft) {
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home", parent = home / "a";
  const Bystanders victim(scratch.path() / "victim");
  for (const std::string& name : victim.names_) {
    std::filesystem::create_directories(parent / name);
    std::ofstream(parent / name / "top") << "";
    make_chain(parent / name, "c", 99, 3);
  }
  std::filesystem::path moved;
  size_t siblings_left = 0;
  // The removal tells its progress from within every chain (each holds
  // more entries than the removal counts between two calls): the first
  // call from a chain that is not the last to be visited moves it.
  const auto progress = [&](uint64_t) {
    if (!moved.empty()) return true;
    std::filesystem::path entered;
    size_t untouched = 0;
    for (const std::string& name : victim.names_) {
      if (std::filesystem::exists(parent / name / "top")) {
        ++untouched;
      } else if (std::filesystem::exists(parent / name)) {
        entered = parent / name;
      }
    }
    if (entered.empty() || untouched == 0) return true;
    EXPECT_EQ(::rename(entered.c_str(), (victim.dir_ / "moved").c_str()), 0) << entered;
    moved = entered;
    siblings_left = untouched;
    return true;
  };
  std::filesystem::path failed;
  const std::error_code ec = remove_tree(home, failed, progress);
  ASSERT_FALSE(moved.empty()) << "no chain was moved with siblings still to visit";
  ASSERT_GT(siblings_left, 0u);
  EXPECT_EQ(ec, RemovalError::kMoved) << ec.message();
  EXPECT_EQ(failed, moved);
  EXPECT_EQ(victim.touched(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(victim.dir_ / "moved"));
}

// Two directories with the same inode number on two file systems are two
// directories: the home's name, pointed meanwhile at a directory of
// another tmpfs made alike (same inode number), is not removed by that
// name. Needs root, to mount.
TEST(RemovalTest, RemoveTreeTellsTheSameInodeOnAnotherFileSystemApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount (unshare -m)";
  constexpr int kNoSameInode = 78;
  ScratchDir scratch;
  const int code = in_mount_namespace([&] {
    const std::filesystem::path ours = scratch.path() / "ours", other = scratch.path() / "other";
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(other);
    for (const std::filesystem::path& at : {ours, other}) {
      if (::mount("none", at.c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
      std::filesystem::create_directories(at / "base" / "home");
    }
    struct stat a, b;
    if (::stat((ours / "base" / "home").c_str(), &a) != 0 || ::stat((other / "base" / "home").c_str(), &b) != 0) {
      return 10;
    }
    if (a.st_ino != b.st_ino) return kNoSameInode;
    if (a.st_dev == b.st_dev) return 11;
    const std::filesystem::path home = ours / "base" / "home";
    // Enough entries for the removal to tell its progress.
    for (int i = 0; i < 300; ++i) std::ofstream(home / std::to_string(i)) << "";
    bool swapped = false;
    std::filesystem::path failed;
    const std::error_code ec = remove_tree(home, failed, [&](uint64_t) {
      // The home's path now leads into the other file system.
      if (!swapped) swapped = ::mount(other.c_str(), ours.c_str(), nullptr, MS_BIND, nullptr) == 0;
      return true;
    });
    if (!swapped) return 12;
    const bool kept = std::filesystem::is_directory(other / "base" / "home");
    return (ec == RemovalError::kMoved && failed == home ? 0 : 1) + (kept ? 0 : 2);
  });
  if (code == kCannotMount) GTEST_SKIP() << "mounting a tmpfs is not permitted here (unshare -m)";
  if (code == kNoSameInode) GTEST_SKIP() << "tmpfs here does not number the inodes of each mount from the start";
  EXPECT_EQ(code, 0) << "1 = not given up as moved, 2 = the other file system's directory was removed, "
                        "10-12 = the setup failed";
}

// Any depth is removed, in one pass: a chain of 100,000 directories goes
// (the old climb built a path at each step and took minutes), its caller
// hears of it every few hundred entries, and what lies beside is left.
TEST(RemovalTest, RemoveTreeTakesAnyDepth) {
  constexpr int kDepth = 100'000;
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  const Bystanders beside(scratch.path() / "beside");
  std::filesystem::create_directories(home);
  make_chain(home, "d", kDepth, 0);
  std::vector<uint64_t> told;
  std::filesystem::path failed;
  EXPECT_FALSE(remove_tree(home, failed, [&](uint64_t removed) {
    told.push_back(removed);
    return true;
  })) << failed;
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(beside.touched(), std::vector<std::string>{});
  EXPECT_GE(told.size(), size_t{kDepth / 1000});
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LE(told.back(), uint64_t{kDepth});
}

// A caller that says stop is obeyed at once: nothing is removed after it,
// and the removal says it was stopped.
TEST(RemovalTest, RemoveTreeStopsWhenTold) {
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  for (int dir = 0; dir < 10; ++dir) {
    std::filesystem::create_directories(home / std::to_string(dir));
    for (int file = 0; file < 100; ++file) std::ofstream(home / std::to_string(dir) / std::to_string(file)) << "";
  }
  const size_t before = entries_in(home);
  uint64_t removed = 0;
  std::filesystem::path failed;
  const std::error_code ec = remove_tree(home, failed, [&](uint64_t so_far) {
    removed = so_far;
    return false;
  });
  EXPECT_EQ(ec, RemovalError::kStopped);
  EXPECT_EQ(failed, home);
  EXPECT_GT(removed, 0u);
  EXPECT_EQ(entries_in(home), before - removed);
}

// A mount inside the home is never entered, whether of another file system
// or of a directory of the same one (same st_dev), nor a mount over the
// home itself: it is named, and what it shows stays.
TEST(RemovalTest, RemoveTreeNeverEntersAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ScratchDir scratch;
  const struct {
    const char* what;
    const char* where;  // in the home; "" for the home itself
    const char* type;   // "tmpfs", or nullptr for a bind mount of the victim
  } cases[] = {{"a bind mount", "sub/mnt", nullptr},
               {"a tmpfs", "sub/mnt", "tmpfs"},
               {"a bind mount over the home", "", nullptr}};
  for (const auto& c : cases) {
    const int code = in_mount_namespace([&] {
      const std::filesystem::path home = scratch.path() / "home", target = home / c.where;
      const Bystanders victim(scratch.path() / "victim");
      std::filesystem::create_directories(target);
      std::ofstream(home / "file") << "";
      if (c.type != nullptr ? ::mount("none", target.c_str(), c.type, 0, nullptr) != 0
                            : ::mount(victim.dir_.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return kCannotMount;
      }
      const Bystanders mounted(target);
      std::filesystem::path failed;
      const std::error_code ec = remove_tree(home, failed);
      const bool named = ec == RemovalError::kMountPoint && failed == (*c.where ? home / c.where : home);
      const bool kept = victim.touched().empty() && mounted.touched().empty();
      (void)::umount(target.c_str());
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(victim.dir_);
      return (named ? 0 : 1) + (kept ? 0 : 2);
    });
    if (code == kCannotMount) GTEST_SKIP() << "mounting is not permitted here";
    EXPECT_EQ(code, 0) << c.what << ": 1 = not named as a mount point, 2 = what it shows was touched";
  }
}

}  // namespace
}  // namespace golden
