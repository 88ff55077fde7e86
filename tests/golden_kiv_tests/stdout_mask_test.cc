#include "stdout_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text.h"

namespace golden {
namespace {

std::string shown(std::string_view bytes) { return escaped(bytes, Escaping::kOneLine); }

struct MatchCase {
  std::string golden, actual, home;
  bool matched;
  size_t golden_line = 0, output_line = 0;
  bool golden_ended = false, output_ended = false;
};

void expect_match(const MatchCase& c) {
  const StdoutMatch m = match_stdout(c.golden, c.actual, c.home);
  const std::string where = "golden '" + shown(c.golden) + "', output '" + shown(c.actual) + "'";
  EXPECT_EQ(m.matched, c.matched) << where;
  if (m.matched || c.matched) return;
  EXPECT_EQ(m.golden_line, c.golden_line) << where;
  EXPECT_EQ(m.output_line, c.output_line) << where;
  EXPECT_EQ(m.golden_ended, c.golden_ended) << where;
  EXPECT_EQ(m.output_ended, c.output_ended) << where;
}

// Without a mask the golden matches byte for byte, invisible bytes and the
// final line break included, and a mismatch names the first golden line
// that differs and the tool's line beside it.
TEST(StdoutMaskTest, PlainGoldenIsComparedByteForByte) {
  const MatchCase cases[] = {
      {"", "", "", true},
      {"a\nb\n", "a\nb\n", "", true},
      {"a\nb\n", "a\nc\n", "", false, 1, 1},
      {"a\r\nb\r\n", "a\nb\n", "", false, 0, 0},
      {"a\nb\n", "a\r\nb\r\n", "", false, 0, 0},
      {"a\nb\n", "a\nb", "", false, 1, 1},
      {"a\nb", "a\nb\n", "", false, 1, 1},
      {"x\n", "x \n", "", false, 0, 0},
      {"a\n", "a\nb\n", "", false, 1, 1, true, false},
      {"a\nb\n", "a\n", "", false, 1, 1, false, true},
      {"", "x", "", false, 0, 0, true, false},
      {"x\n", "", "", false, 0, 0, false, true},
      {"\n\n", "\n\n", "", true},
      {"[.]\n[...\n[HOME\n", "[.]\n[...\n[HOME\n", "/h", true},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

// [..] takes any text within its line, none included, at the start, middle
// or end, more than once; it never takes a line break, and a literal "[..]"
// the tool writes is matched by it.
TEST(StdoutMaskTest, AnyTextStaysWithinItsLine) {
  const MatchCase cases[] = {
      {"[..] done\n", "12 ms done\n", "", true},
      {"took [..] ms\n", "took 12 ms\n", "", true},
      {"took [..]ms\n", "took ms\n", "", true},
      {"pid [..]\n", "pid 4242\n", "", true},
      {"[..] of [..]\n", "3 of 7\n", "", true},
      {"a[..]b[..]c\n", "abbbc\n", "", true},
      {"a[..]b[..]c\n", "acb\n", "", false, 0, 0},
      {"[..]x[..]x\n", "x\n", "", false, 0, 0},
      {"took [..] ms\n", "took 12 s\n", "", false, 0, 0},
      {"a[..]c\n", "a\nc\n", "", false, 0, 0},
      {"[..]\n", "x\ny\n", "", false, 1, 1, true, false},
      {"[..]\n", "x", "", false, 0, 0},
      {"[..]\n", "[..]\n", "", true},
      {"list: [..]\n", "list: [..]\n", "", true},
      {"[..][..]\n", "\n", "", true},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

// A line that is only "..." takes any number of whole lines, none included,
// wherever it stands; when a line after it is not found, the mismatch is
// where the alignment got furthest.
TEST(StdoutMaskTest, AnyLinesTakesWholeLines) {
  const MatchCase cases[] = {
      {"...\nend\n", "a\nb\nend\n", "", true},
      {"start\n...\nend\n", "start\nx\ny\nend\n", "", true},
      {"start\n...\nend\n", "start\nend\n", "", true},
      {"start\n...\n", "start\nx\ny", "", true},
      {"start\n...", "start\n", "", true},
      {"...\nmid\n...\n", "a\nmid\nb\n", "", true},
      {"...\n...\n", "", "", true},
      {"...\n", "", "", true},
      {"...\nx\ny\n", "x\nz\nx\ny\n", "", true},
      {"...\nx\nx\ny\n", "x\nx\nx\ny\n", "", true},
      {"...\nend\n", "end\nend\n", "", true},
      {"...\nx\ny\n", "x\nz\nx\nw\n", "", false, 2, 3},
      {"head\n...\nfoot\n", "head\na\nbar\n", "", false, 2, 3, false, true},
      {"head\n...\nfoot\n", "top\na\nfoot\n", "", false, 0, 0},
      {"...\nb\n", "b\nc\n", "", false, 2, 1, true, false},
      {"a\n...\nb\n...\nc\n", "a\nb\nx\nb\nc\nd\n", "", false, 5, 5, true, false},
      {"...x\n", "a\n", "", false, 0, 0},
      {"...\r\n", "a\n", "", false, 0, 0},
      {"...\r\n", "...\r\n", "", true},
      {"a[..]\n...\n", "a\n\n\n", "", true},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

// [HOME] is the home path as given, every byte of it literal: characters a
// regular expression would obey, and "[..]" itself, mean only themselves.
TEST(StdoutMaskTest, HomeIsLiteral) {
  const std::string regexish = "/tmp/h.*+?[x](y)^$\\";
  const MatchCase cases[] = {
      {"[HOME]/.kiv\n", regexish + "/.kiv\n", regexish, true},
      {"[HOME]/.kiv\n", "/tmp/hXX+?[x](y)^$\\/.kiv\n", regexish, false, 0, 0},
      {"[HOME]/x\n", "/tmp/[..]/x\n", "/tmp/[..]", true},
      {"[HOME]/x\n", "/tmp/abc/x\n", "/tmp/[..]", false, 0, 0},
      {"in [HOME]: [..]\n", "in /h: 3 files\n", "/h", true},
      {"a[HOME]b\n", "ab\n", "", true},
      {"[HOME]\n", "[HOME]\n", "/h", false, 0, 0},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

// A million lines against "..." and a last line, a golden whose last line
// is not there, and a golden as large as the output: each finishes in one
// pass (the test has no clock; a backtracking matcher would not finish).
TEST(StdoutMaskTest, LargeOutputIsMatchedInOnePass) {
  std::string output;
  constexpr size_t kLines = 1000000;
  for (size_t i = 0; i < kLines; ++i) output += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(std::count(output.begin(), output.end(), '\n'), static_cast<std::ptrdiff_t>(kLines));
  EXPECT_TRUE(match_stdout("...\nline 999999\n", output, "").matched);
  EXPECT_TRUE(match_stdout("line [..]\n...\n[..]9\n", output, "").matched);
  const StdoutMatch m = match_stdout("...\nline 5\nline 7\n", output, "");
  EXPECT_FALSE(m.matched);
  EXPECT_EQ(m.golden_line, 2u);
  EXPECT_EQ(m.output_line, 6u);
  const StdoutMatch end = match_stdout("...\nthe end\n", output, "");
  EXPECT_FALSE(end.matched);
  EXPECT_EQ(end.golden_line, 1u);
  EXPECT_EQ(end.output_line, kLines);
  EXPECT_TRUE(end.output_ended);
  // A golden as large as the output, without masks, differing at its end.
  std::string changed = output;
  changed[changed.size() - 2] = 'x';
  const StdoutMatch plain = match_stdout(changed, output, "");
  EXPECT_FALSE(plain.matched);
  EXPECT_EQ(plain.golden_line, kLines - 1);
  EXPECT_EQ(plain.output_line, kLines - 1);
  EXPECT_EQ(rewrite_golden(changed, output, ""), output);
  // The rewrite keeps "..." and writes the changed last line: the alignment
  // stays within its bound for two golden lines against a million.
  EXPECT_EQ(rewrite_golden("...\nthe end\n", output, ""), "...\nline 999999\n");
}

// The rewrite keeps what still matches, masks and "..." included, writes
// the tool's text for what does not, and puts [HOME] for the home path.
TEST(StdoutMaskTest, RewriteKeepsMatchingMasks) {
  const struct {
    std::string golden, actual, home, rewritten;
  } cases[] = {
      // Everything matches: the golden comes back as it is.
      {"took [..] ms\n...\n[HOME]/x\n", "took 5 ms\na\nb\n/h/x\n", "/h", "took [..] ms\n...\n[HOME]/x\n"},
      // A mask kept, a plain line changed.
      {"took [..] ms\nstatus ok\n", "took 7 ms\nstatus failed\n", "", "took [..] ms\nstatus failed\n"},
      // A mask that no longer matches gives way to the tool's line.
      {"took [..] ms\nend\n", "took 7 s\nend\n", "", "took 7 s\nend\n"},
      // Lines added before and after masks.
      {"took [..] ms\n", "warning\ntook 5 ms\nbye\n", "", "warning\ntook [..] ms\nbye\n"},
      {"start\n...\nend\n", "start\n1\n2\nend\nextra\n", "", "start\n...\nend\nextra\n"},
      // Lines removed around masks.
      {"a\n...\nb [..]\nc\n", "a\nx\nb 5\n", "", "a\n...\nb [..]\n"},
      {"a\ngone\ntook [..] ms\n", "a\ntook 3 ms\n", "", "a\ntook [..] ms\n"},
      // A line changed right after "..." is shown changed, not taken by it.
      {"...\nx\n", "a\nb\ny\n", "", "...\ny\n"},
      // The home path in the tool's text becomes [HOME].
      {"old\n", "/tmp/h/k and /tmp/h\n", "/tmp/h", "[HOME]/k and [HOME]\n"},
      // What would read as a mask is written so that it still matches only
      // that line.
      {"old\n", "see [HOME]\n", "/h", "see [..]HOME]\n"},
      {"old\n", "a[HOME]b\n", "", "a[..]HOME]b\n"},
      {"old\n", "...\n", "", "[..]...\n"},
      {"old\n", "[..]\n", "", "[..]\n"},
      // The final line break and "\r" are the tool's.
      {"a\nb\n", "a\nb", "", "a\nb"},
      {"a\n", "a\r\n", "", "a\r\n"},
      {"...\n", "", "", "...\n"},
      // Nothing follows the tool's last line when it has no line break.
      {"a\n...\n", "b", "", "b"},
      {"x\n", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string where = "golden '" + shown(c.golden) + "', output '" + shown(c.actual) + "'";
    const std::string rewritten = rewrite_golden(c.golden, c.actual, c.home);
    EXPECT_EQ(rewritten, c.rewritten) << where;
    EXPECT_TRUE(match_stdout(rewritten, c.actual, c.home).matched) << where << ", rewritten '" << shown(rewritten);
  }
}

// Past the alignment's bound the lines between the matching ends are the
// tool's, with [HOME] put in: five golden lines against a million.
TEST(StdoutMaskTest, RewritePastItsBoundWritesTheToolsLines) {
  std::string output = "first\n";
  for (size_t i = 0; i < 1000000; ++i) output += "/h/" + std::to_string(i % 10) + "\n";
  output += "last\n";
  std::string expected = "first\n";
  for (size_t i = 0; i < 1000000; ++i) expected += "[HOME]/" + std::to_string(i % 10) + "\n";
  expected += "last\n";
  const std::string rewritten = rewrite_golden("first\nx\n...\ny\n...\nz\nlast\n", output, "/h");
  EXPECT_EQ(rewritten.size(), expected.size());
  EXPECT_TRUE(rewritten == expected);
  EXPECT_TRUE(match_stdout(rewritten, output, "/h").matched);
}

}  // namespace
}  // namespace golden
