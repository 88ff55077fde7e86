#include "proc/command_line.h"

#include <gtest/gtest.h>

#include "proc/runner.h"

namespace proc {
namespace {

using namespace std::string_literals;

// Each quoting rule of the C runtime at its edges: what the child's argv
// must read back is the argument as given.
TEST(CommandLineTest, QuotesArgumentsForTheCRuntime) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, R"("C:\p q\kiv.exe")"},
      {{"setup", "testid"}, R"("C:\p q\kiv.exe" setup testid)"},
      {{""}, R"("C:\p q\kiv.exe" "")"},
      {{"a b", "a\tb"}, "\"C:\\p q\\kiv.exe\" \"a b\" \"a\tb\""},
      // Backslashes are literal unless a quote follows them.
      {{R"(C:\dir\)", R"(\\server\share)"}, R"("C:\p q\kiv.exe" C:\dir\ \\server\share)"},
      {{R"(C:\a dir\)"}, R"("C:\p q\kiv.exe" "C:\a dir\\")"},
      {{R"(say "hi")"}, R"("C:\p q\kiv.exe" "say \"hi\"")"},
      {{R"(a"b)", R"(a\"b)", R"(a\\"b)"}, R"("C:\p q\kiv.exe" a\"b a\\\"b a\\\\\"b)"},
      {{"'\"$x", "-c", "echo 'hello world' | '/p/kiv' deliver r s"},
       R"("C:\p q\kiv.exe" '\"$x -c "echo 'hello world' | '/p/kiv' deliver r s")"},
      {{"caf\xc3\xa9"}, "\"C:\\p q\\kiv.exe\" caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string line;
    EXPECT_FALSE(windows_command_line(R"(C:\p q\kiv.exe)", c.args, line));
    EXPECT_EQ(line, c.line);
  }
}

// A program name is quoted as it is, backslashes and all; what no command
// line can carry is refused rather than passed on mangled.
TEST(CommandLineTest, RefusesWhatCannotBePassed) {
  std::string line;
  EXPECT_FALSE(windows_command_line("bash", {}, line));
  EXPECT_EQ(line, R"("bash")");
  EXPECT_FALSE(windows_command_line(R"(C:\dir\)", {}, line));
  EXPECT_EQ(line, R"("C:\dir\")");
  EXPECT_EQ(windows_command_line(R"(a"b)", {}, line), std::errc::invalid_argument);
  EXPECT_EQ(windows_command_line("a\0b"s, {}, line), std::errc::invalid_argument);
  EXPECT_EQ(windows_command_line("kiv", {"a\0b"s}, line), std::errc::invalid_argument);
}

// The five variables go on top of what is inherited, a name matching
// whatever its case; the block is sorted by name ignoring case, and the
// hidden per-drive entries survive.
TEST(CommandLineTest, EnvironmentBlockSetsAndSortsVariables) {
  const std::vector<std::string> inherited = {
      "Path=C:\\bin", "=C:=C:\\work", "home=old", "TEMP=C:\\tmp", "_x=1", "ALLUSERSPROFILE=C:\\all", "yeb_home=old",
  };
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", "C:\\h"},     {"USERPROFILE", "C:\\h"},    {"YEB_HOME", "C:\\h\\.yeb"},
      {"KIV", "C:/kiv.exe"}, {"LIVE", "C:/kiv.exe live"}, {"EMPTY", ""},
  };
  EXPECT_EQ(windows_environment_block(inherited, overrides),
            "=C:=C:\\work\0ALLUSERSPROFILE=C:\\all\0EMPTY=\0HOME=C:\\h\0KIV=C:/kiv.exe\0LIVE=C:/kiv.exe live\0"
            "Path=C:\\bin\0TEMP=C:\\tmp\0USERPROFILE=C:\\h\0YEB_HOME=C:\\h\\.yeb\0_x=1\0\0"s);
}

TEST(CommandLineTest, EnvironmentBlockEdges) {
  EXPECT_EQ(windows_environment_block({}, {}), "\0\0"s);
  // A name set twice keeps its last value, once.
  EXPECT_EQ(windows_environment_block({"A=0"}, {{"a", "1"}, {"A", "2"}}), "A=2\0\0"s);
  // "ab" comes before "A_" only when case is ignored ('_' lies between the
  // upper and the lower case letters).
  EXPECT_EQ(windows_environment_block({"A_=2", "ab=1"}, {}), "ab=1\0A_=2\0\0"s);
}

#ifndef _WIN32  // needs a bash, which the Windows test runs do not have
// Whatever the text, bash reads the quoted word back as exactly that text
// and runs nothing inside it.
TEST(CommandLineTest, BashQuoteRoundTrips) {
  for (const std::string text :
       {"plain", "a b", "it's", "'", "''", "$(touch pwned)", "`x`;|&", "\\\"", "", "new\nline"}) {
    Command command;
    command.program = "bash";
    command.args = {"-c", "printf %s " + bash_quote(text)};
    RunOutput output;
    ASSERT_FALSE(run_command(command, output));
    EXPECT_EQ(output.stdout_, text);
    EXPECT_EQ(output.status, 0) << output.stderr_;
  }
}
#endif

}  // namespace
}  // namespace proc
