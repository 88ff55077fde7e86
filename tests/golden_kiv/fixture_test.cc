/*
 * Checks the fixture against the real file system, environment and bash, without starting the tool
 * itself. Homes are really made and removed, while the project root only supplies text for the
 * expected paths and need not exist. The command tests compare program, arguments and environment
 * as data; only the quoting test runs a process, to let bash judge the result. Tests that depend
 * on KIV_BINARY or TMPDIR set it through ScopedEnv before making the home or command under test.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "platform.h"
#include "test_support.h"

namespace golden {
namespace {

// The blank is deliberate input: without quoting, bash would split the pipeline's tool path at it.
// The expected texts below spell this path out, so they change with it.
const std::filesystem::path kRoot = "/work/a project";

std::string read_all(const std::filesystem::path& path) {
  std::string bytes;
  // read_file() gives an error that is true on failure. The expectation does not stop the test, so
  // the caller still compares whatever was read.
  EXPECT_FALSE(read_file(path, bytes)) << path;
  return bytes;
}

// A home is a fresh private directory holding the host settings file, byte
// for byte, and it is gone once its handle is.
TEST(FixtureTest, IsolatedHomeHoldsSettingsAndIsRemoved) {
  // Declared outside the block so that the path can still be checked after the handle has gone.
  std::filesystem::path path;
  {
    IsolatedHome home = isolated_home(kRoot);
    path = home.path();
    EXPECT_EQ(read_all(path / ".claude" / "settings.json"),
              R"({"env":{"KIV":"/work/a project/target/debug/kiv","LIVE":"/work/a project/target/debug/kiv live"},"hooks":{}})");
    // Masked to the permission bits and compared whole, so any right for group or others fails the
    // test, as does a missing one for the owner.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // Nested directories the fixture did not make show that removal takes in what a run adds.
    std::filesystem::create_directories(path / ".yeb" / "kivery" / "x");
    IsolatedHome other = isolated_home(kRoot);
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FixtureTest, HomeIsRemovedWhenTheScenarioFailsPartWay) {
  std::filesystem::path path;
  try {
    IsolatedHome home = isolated_home(kRoot);
    path = home.path();
    throw Failure("check failed");
  } catch (const Failure&) {
  }
  // An empty path would let the next check pass for nothing: the handler also catches a Failure
  // thrown by isolated_home() itself, before `path` is set.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FixtureTest, HomeComesFromTmpdir) {
  // Declaration order matters: locals are destroyed in reverse, so the inner home goes first and
  // the directory that holds it last.
  IsolatedHome tmp = isolated_home(kRoot);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  IsolatedHome home = isolated_home(kRoot);
  EXPECT_EQ(home.path().parent_path(), tmp.path());
}

TEST(FixtureTest, HomeThatCannotBeMadeFailsWithTheSystemError) {
  ScopedEnv tmpdir("TMPDIR", "/nonexistent/dir");
  try {
    isolated_home(kRoot);
    // Reached only when nothing was thrown; without it, a home made by surprise would pass
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(failure.message().find("No such file or directory"), std::string::npos) << failure.message();
  }
}

// KIV_BINARY is read at every call; empty counts as set, text that is not
// valid UTF-8 as unset.
TEST(FixtureTest, ToolBinaryHonoursKivBinary) {
  const struct {
    std::optional<std::string> value;
    std::string binary;
  } cases[] = {
      {std::nullopt, "/work/a project/target/debug/kiv"},
      {"/opt/other/kiv", "/opt/other/kiv"},
      {"relative/kiv", "relative/kiv"},
      {"", ""},
      {"/opt/\xFF/kiv", "/work/a project/target/debug/kiv"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KIV_BINARY", c.value);
    EXPECT_EQ(tool_binary(kRoot), c.binary) << c.value.value_or("(unset)");
  }
}

// Direct commands start and name KIV_BINARY; pipelines and the settings file
// always name the default binary.
TEST(FixtureTest, CommandsCarryTheToolEnvironment) {
  // Differs from the default path, so a command that picks the wrong one of the two binaries shows
  // up below.
  ScopedEnv env("KIV_BINARY", "/opt/other/kiv");
  IsolatedHome home = isolated_home(kRoot);
  const std::string h = home.path().string();

  Command direct = tool_command(home, kRoot);
  EXPECT_EQ(direct.program, "/opt/other/kiv");
  EXPECT_TRUE(direct.args.empty());
  const std::vector<std::pair<std::string, std::string>> direct_env = {
      {"HOME", h}, {"USERPROFILE", h}, {"YEB_HOME", h + "/.yeb"}, {"KIV", "/opt/other/kiv"}, {"LIVE", "/opt/other/kiv live"}};
  // Vectors compare element by element, so the order of the variables is checked too.
  EXPECT_EQ(direct.env, direct_env);

  Command pipe = pipeline_command(home, kRoot, "echo 'msg' | {tool} deliver nosuchid fromid");
  EXPECT_EQ(pipe.program, "bash");
  EXPECT_EQ(pipe.args, (std::vector<std::string>{"-c", "echo 'msg' | '/work/a project/target/debug/kiv' deliver nosuchid fromid"}));
  const std::vector<std::pair<std::string, std::string>> pipe_env = {
      {"HOME", h}, {"USERPROFILE", h}, {"YEB_HOME", h + "/.yeb"},
      {"KIV", "/work/a project/target/debug/kiv"}, {"LIVE", "/work/a project/target/debug/kiv live"}};
  EXPECT_EQ(pipe.env, pipe_env);
}

TEST(FixtureTest, ForwardSlashes) {
  EXPECT_EQ(forward_slashes("C:\\Users\\me\\target\\debug\\kiv.exe"), "C:/Users/me/target/debug/kiv.exe");
  EXPECT_EQ(forward_slashes("/already/forward"), "/already/forward");
  // The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(forward_slashes("/bad/\xFF/name"), "/bad/\xEF\xBF\xBD/name");
}

// Paths without '"', '\' or control characters go in unchanged; the others
// are escaped so the file stays valid JSON.
TEST(FixtureTest, SettingsJsonEscapesThePath) {
  EXPECT_EQ(settings_json("/p/kiv"), R"({"env":{"KIV":"/p/kiv","LIVE":"/p/kiv live"},"hooks":{}})");
  EXPECT_EQ(settings_json("C:/a b/ü/kiv.exe"), R"({"env":{"KIV":"C:/a b/ü/kiv.exe","LIVE":"C:/a b/ü/kiv.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_json("/a\"b\\c\n\x1f/kiv"),
            R"({"env":{"KIV":"/a\"b\\c\u000a\u001f/kiv","LIVE":"/a\"b\\c\u000a\u001f/kiv live"},"hooks":{}})");
}

// Whatever the text, bash reads the quoted word back as exactly that text
// and runs nothing inside it.
TEST(FixtureTest, BashQuoteRoundTrips) {
  for (const std::string text : {"plain", "a b", "it's", "'", "''", "$(touch pwned)", "`x`;|&", "\\\"", "", "new\nline"}) {
    Command command;
    command.program = "bash";
    // The text is an argument, not the format, so printf leaves its backslashes alone. A word
    // split in two would show: %s is used again for each argument, and "a b" would print as "ab".
    command.args = {"-c", "printf %s " + bash_quote(text)};
    RunOutput output;
    // Stops the test here, because the output means nothing if bash did not run.
    ASSERT_FALSE(run_command(command, output));
    EXPECT_EQ(output.stdout_, text);
    EXPECT_EQ(output.status, 0) << output.stderr_;
  }
}

TEST(FixtureTest, ShellLineQuotesEverything) {
  Command command;
  command.program = "/p q/kiv";
  command.args = {"stop", "it's"};
  command.env = {{"HOME", "/h"}};
  // Within single quotes bash has no escape, so the quote in it's closes the word, adds \' and
  // opens it again.
  EXPECT_EQ(shell_line(command), "HOME='/h' '/p q/kiv' 'stop' 'it'\\''s'");
}

}  // namespace
}  // namespace golden
