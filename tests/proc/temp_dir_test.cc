#include "proc/temp_dir.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace proc {
namespace {

#ifndef _WIN32
// A relative TMPDIR is taken from the working directory: the base is
// absolute, and so is every directory made in it.
TEST(TempDirTest, RelativeTmpdirIsMadeAbsolute) {
  const std::filesystem::path relative = "proc_test-relative-tmp";
  std::filesystem::create_directory(relative);
  ScopedEnv tmpdir("TMPDIR", relative.string());
  const TempBase base = temp_base();
  EXPECT_EQ(base.origin, "TMPDIR");
  EXPECT_TRUE(base.path.is_absolute()) << base.path;
  EXPECT_EQ(base.path, std::filesystem::current_path() / relative);
  std::filesystem::path dir;
  ASSERT_FALSE(make_private_temp_dir("made-", dir));
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_EQ(dir.parent_path(), std::filesystem::current_path() / relative);
  std::filesystem::remove_all(relative);
}
#endif

}  // namespace
}  // namespace proc
