// The system boundary of the golden program: removing a home whatever the
// tool did to it.
#include "os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "scratch.h"
#include "supervisor.h"
#include "test_sink.h"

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
TEST(OsDeathTest, RemoveTreeGivesBackTheBitsItNeeds) {
  EXPECT_EXIT(remove_unreadable_tree_as_a_user(), testing::ExitedWithCode(0), "");
}

// What cannot be removed is named, and the rest goes all the same. Needs
// root, to leave a user's home holding a directory of root's.
TEST(OsDeathTest, RemoveTreeNamesWhatItCannotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an entry its user cannot remove";
  EXPECT_EXIT(
      {
        char base[] = "/tmp/golden_kiv_os_test-XXXXXX";
        if (::mkdtemp(base) == nullptr) std::_Exit(11);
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
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("golden_kiv_os_test-")) std::filesystem::remove_all(entry.path());
  }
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
TEST(OsTest, RemoveTreeGivesUpOnADirectoryMovedOut) {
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

// Any depth is removed, in one pass: a chain of 100,000 directories goes
// (the old climb built a path at each step and took minutes), its caller
// hears of it every few hundred entries, and what lies beside is left.
TEST(OsTest, RemoveTreeTakesAnyDepth) {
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
TEST(OsTest, RemoveTreeStopsWhenTold) {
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

// Runs `body` in a child with a mount namespace of its own, so that what
// it mounts is gone with it; its exit code, or kCannotMount.
constexpr int kCannotMount = 77;
int in_mount_namespace(const std::function<int()>& body) {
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

// A mount inside the home is never entered, whether of another file system
// or of a directory of the same one (same st_dev), nor a mount over the
// home itself: it is named, and what it shows stays.
TEST(OsTest, RemoveTreeNeverEntersAMount) {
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

// A run that cannot remove its home says so in the home's marker before it
// lets the marker go, and the next run's sweep says the home was left by
// such a run, not by one killed outright.
TEST(OsTest, SweepTellsAHomeThatCouldNotBeRemovedFromAKilledRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ScratchDir scratch;
  const int code = in_mount_namespace([&] {
    if (::setenv("TMPDIR", scratch.path().c_str(), 1) != 0) return 10;
    std::filesystem::path home;
    {
      Lease lease;
      if (make_home_dir(home, lease)) return 11;
      std::filesystem::create_directories(home / "mnt");
      if (::mount("none", (home / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
      TestSink out;
      Supervisor supervisor(std::chrono::seconds(10), &out);
      supervisor.add_home(home);
      supervisor.remove_home(home, lease);
      if (!std::filesystem::exists(home_marker(home))) return 12;
      // Said on standard error, where the program's sink puts it.
      if (out.err().find("golden_kiv: cannot remove " + home.string()) == std::string::npos) {
        (void)std::fputs(out.err().c_str(), stderr);
        return 14;
      }
    }
    std::string notes;
    for (const std::string& note : remove_homes_of_dead_runs()) notes += note + "\n";
    (void)::umount((home / "mnt").c_str());
    const bool said = notes.find("left behind by an earlier run that could not remove it") != std::string::npos &&
                      notes.find("killed outright") == std::string::npos;
    if (!said) (void)std::fputs(notes.c_str(), stderr);
    return said ? 0 : 13;
  });
  if (code == kCannotMount) GTEST_SKIP() << "mounting is not permitted here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace golden
