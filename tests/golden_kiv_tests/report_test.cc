// The parts of a report: the one view of a stream, and the listing of what
// the tool left in its home, both bounded whatever they are given.
#include "report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "scratch.h"

namespace golden {
namespace {

std::string numbers(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

// What a stream shows, from the whole of it, from its end alone (a run
// still going), and from its kept start and its end (a run that wrote past
// the capture limit): the lines asked for, with each stretch left out said
// by its lines and bytes, or by its bytes where its lines were not kept.
TEST(ReportTest, ShowStreamSaysWhatItLeavesOut) {
  const std::string long_line(5000, 'x');
  const std::string seq = numbers(1, 100);
  const struct {
    const char* what;
    StreamBytes bytes;
    Lines lines;
    std::string shown;
  } cases[] = {
      {"empty", StreamBytes::whole(""), Lines::ends(20), "  s (0 bytes): (empty)\n"},
      {"short, with no final line break", StreamBytes::whole("a \nb"), Lines::ends(20),
       "  s (4 bytes):\n    | a\\x20\\n\n    | b\n    (no line break at the end)\n"},
      {"long: its first and last lines", StreamBytes::whole(seq), Lines::ends(2),
       "  s (292 bytes):\n    | 1\\n\n    | 2\\n\n    | ... 96 lines (281 bytes) left out ...\n    | 99\\n\n"
       "    | 100\\n\n"},
      {"lines around a place", StreamBytes::whole(seq), Lines::range(49, 50),
       "  s (292 bytes):\n    | ... 49 lines (138 bytes) left out ...\n    | 50\\n\n    | 51\\n\n"
       "    | ... 49 lines (148 bytes) left out ...\n"},
      {"the end of a stream still being written, cut inside a line",
       StreamBytes::ending(std::string_view(seq).substr(seq.size() - 9), 292), Lines::tail(10),
       "  s (292 bytes):\n    | ... 285 bytes left out ...\n    | 99\\n\n    | 100\\n\n"},
      {"one long line and nothing after it: its end is shown, never nothing",
       StreamBytes::ending(std::string_view(long_line).substr(0, 4096), 5001), Lines::tail(10),
       "  s (5001 bytes):\n    | ... 4601 bytes left out ...\n    | ..." + std::string(400, 'x') +
           "\n    (no line break at the end)\n"},
      {"kept start and end of a stream past the limit",
       StreamBytes{std::string_view(seq).substr(0, 20), std::string_view(seq).substr(seq.size() - 8), 1000},
       Lines::ends(2),
       "  s (1000 bytes written, 28 kept):\n    | 1\\n\n    | 2\\n\n    | ... 989 bytes left out ...\n    | 99\\n\n"
       "    | 100\\n\n"},
      {"the first bytes of a stream past the limit, all that is kept of it",
       StreamBytes{std::string_view(seq).substr(0, 4), {}, 1000}, Lines::ends(20),
       "  s (1000 bytes written, 4 kept):\n    | 1\\n\n    | 2\\n\n    | ... 996 bytes not kept ...\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_stream("s", c.bytes, c.lines), c.shown) << c.what;
}

// The diff a reviewer reads: its hunk headers count lines from 1, and from
// 0 on a side that has none.
TEST(ReportTest, UnifiedDiffHunks) {
  const struct {
    std::string golden, actual, diff;
  } cases[] = {
      {"", "a\n", "    @@ -0,0 +1,1 @@\n    +a\\n\n"},
      {"a\n", "", "    @@ -1,1 +0,0 @@\n    -a\\n\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\nsix\n7\n8\n",
       "    @@ -3,6 +3,6 @@\n     3\\n\n     4\\n\n     5\\n\n    -6\\n\n    +six\\n\n     7\\n\n     8\\n\n"},
      {"x", "x\n", "    @@ -1,1 +1,1 @@\n    -x  (no line break at the end)\n    +x\\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_diff(c.golden, c.actual), c.diff) << c.golden << " | " << c.actual;
}

class TreeListingTest : public testing::Test {
 protected:
  std::filesystem::path home() const { return dir_.path(); }
  ScratchDir dir_;
};

// A link is listed under its own name with its target, whether that is a
// directory, nothing at all, or far away.
TEST_F(TreeListingTest, LinksKeepTheirOwnNames) {
  std::filesystem::create_directories(home() / ".yeb/kivery");
  std::filesystem::create_directory(home() / "outside");
  std::ofstream outside_file(home() / "outside" / "not-the-tool's");
  std::filesystem::create_directory_symlink(home() / "outside", home() / ".yeb/kivery/testid");
  std::filesystem::create_symlink("/nowhere", home() / ".yeb/kivery/dangling");
  EXPECT_EQ(tree_listing(home(), ".yeb"),
            "  what the tool left under .yeb (3 entries):\n    .yeb/kivery/\n"
            "    .yeb/kivery/dangling -> /nowhere\n    .yeb/kivery/testid -> " +
                (home() / "outside").string() + "\n");
}

// A name the tool chose cannot forge a line of the report, nor hide its
// bytes: a line break, a control byte and invalid UTF-8 are shown escaped,
// each invalid byte as itself.
TEST_F(TreeListingTest, NamesAreShownEscapedOnTheirOwnLine) {
  const std::filesystem::path dir = home() / ".yeb";
  std::filesystem::create_directory(dir);
  for (const char* name : {"zz\n[  PASSED  ] 9 tests.", "a\xff\xfe", "b\xfe\xff", "c\x1b[2J"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(tree_listing(home(), ".yeb"),
            "  what the tool left under .yeb (4 entries):\n"
            "    .yeb/a\\xff\\xfe\n"
            "    .yeb/b\\xfe\\xff\n"
            "    .yeb/c\\x1b[2J\n"
            "    .yeb/zz\\n[  PASSED  ] 9 tests.\n");
}

// A deep chain and a wide directory are listed within the limits, saying
// what was left out.
TEST_F(TreeListingTest, DeepAndWideTreesAreCut) {
  std::filesystem::path deep = home() / ".yeb";
  std::filesystem::create_directory(deep);
  // Built a level at a time from inside, as the whole path is longer than
  // the system takes.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(deep);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::mkdir("d", 0700), 0);
    ASSERT_EQ(::chdir("d"), 0);
  }
  std::filesystem::current_path(cwd);
  const std::string listed = tree_listing(home(), ".yeb");
  EXPECT_NE(listed.find("  what the tool left under .yeb (8 entries):\n    .yeb/d/\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("    (1 directory 8 levels down not opened)\n"), std::string::npos) << listed;

  const std::filesystem::path wide = home() / "wide";
  std::filesystem::create_directory(wide);
  for (size_t i = 0; i < kVisitedEntries + 100; ++i) std::ofstream entry(wide / std::to_string(i));
  const std::string cut = tree_listing(home(), "wide");
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), static_cast<long>(kListedEntries + 3)) << cut;
  EXPECT_NE(cut.find("(more than " + std::to_string(kVisitedEntries) + " entries)"), std::string::npos) << cut;
  EXPECT_NE(cut.find("    (the listing stopped after " + std::to_string(kVisitedEntries) + " entries)\n"),
            std::string::npos)
      << cut;
  EXPECT_NE(cut.find("    ... and at least " + std::to_string(kVisitedEntries - kListedEntries) + " more, left out\n"),
            std::string::npos)
      << cut;

  // Both go with the home, at any depth.
  std::filesystem::path failed;
  EXPECT_FALSE(remove_tree(home() / ".yeb", failed)) << failed;
  EXPECT_FALSE(std::filesystem::exists(home() / ".yeb"));
}

}  // namespace
}  // namespace golden
