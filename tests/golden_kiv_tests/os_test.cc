// The system boundary of the golden program: removing a home whatever the
// tool did to it.
#include "os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace golden
