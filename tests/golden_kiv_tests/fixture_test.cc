#include "fixture.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "os.h"
#include "report.h"
#include "supervisor.h"
#include "test_support.h"

namespace golden {
namespace {

#ifdef _WIN32
const std::filesystem::path kRoot = "C:\\work\\a project";
const std::string kRootText = "C:/work/a project";  // as forward_slashes gives it
const char* const kTmpdir = "TMP";
#else
const std::filesystem::path kRoot = "/work/a project";
const std::string kRootText = "/work/a project";
const char* const kTmpdir = "TMPDIR";
#endif
// The default binary, as the settings file and the pipelines name it.
const std::string kDefaultTool = kRootText + "/target/debug/kiv" + std::string(kExecutableExtension);

// The homes of these tests; notices never come.
Supervisor& owner() {
  static Supervisor supervisor;
  return supervisor;
}

std::string read_all(const std::filesystem::path& path) {
  std::string bytes;
  EXPECT_FALSE(read_file(path, bytes)) << path;
  return bytes;
}

// A home is a fresh private directory holding the host settings file, byte
// for byte, and it is gone once its handle is.
TEST(FixtureTest, IsolatedHomeHoldsSettingsAndIsRemoved) {
  std::filesystem::path path;
  {
    IsolatedHome home = isolated_home(kRoot, owner());
    path = home.path();
    EXPECT_EQ(read_all(path / ".claude" / "settings.json"),
              R"({"env":{"KIV":")" + kDefaultTool + R"(","LIVE":")" + kDefaultTool + R"( live"},"hooks":{}})");
#ifndef _WIN32  // Windows keeps access in lists that permissions() does not show
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
#endif
    std::filesystem::create_directories(path / ".yeb" / "kivery" / "x");
    IsolatedHome other = isolated_home(kRoot, owner());
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FixtureTest, HomeIsRemovedWhenTheScenarioFailsPartWay) {
  std::filesystem::path path;
  try {
    IsolatedHome home = isolated_home(kRoot, owner());
    path = home.path();
    throw Failure("check failed");
  } catch (const Failure&) {
  }
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FixtureTest, HomeComesFromTmpdir) {
  IsolatedHome tmp = isolated_home(kRoot, owner());
  proc::ScopedEnv tmpdir(kTmpdir, tmp.path().string());
  IsolatedHome home = isolated_home(kRoot, owner());
  EXPECT_EQ(home.path().parent_path(), tmp.path());
}

// The message names the directory and where it came from, with the
// system's error.
TEST(FixtureTest, HomeThatCannotBeMadeFailsWithTheSystemError) {
  proc::ScopedEnv tmpdir(kTmpdir, "/nonexistent/dir");
  try {
    isolated_home(kRoot, owner());
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
#ifdef _WIN32
    // The wording is the system's, and varies.
    EXPECT_TRUE(failure.message().starts_with("failed to create the isolated home in ")) << failure.message();
    EXPECT_NE(failure.message().find("nonexistent"), std::string::npos) << failure.message();
#else
    EXPECT_EQ(failure.message(),
              "failed to create the isolated home in /nonexistent/dir (from TMPDIR): No such file or directory");
#endif
  }
}

// The settings file is written with the system's own error when it cannot
// be, not one error for every cause.
TEST(FixtureTest, WriteFileFailsWithTheSystemError) {
  IsolatedHome home = isolated_home(kRoot, owner());
  const struct {
    std::filesystem::path path;
    std::errc error;
  } cases[] = {
      {home.path() / "missing" / "settings.json", std::errc::no_such_file_or_directory},
      {home.path() / ".claude", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    std::error_code ec = write_file(c.path, "{}");
#ifdef _WIN32
    EXPECT_TRUE(ec) << c.path;  // Windows words these its own way
#else
    EXPECT_EQ(ec, c.error) << c.path << ": " << ec.message();
#endif
  }
  EXPECT_FALSE(write_file(home.path() / "written", "{}"));
}

// KIV_BINARY is read at every call; empty counts as set, text that is not
// valid UTF-8 as unset.
TEST(FixtureTest, ToolBinaryHonoursKivBinary) {
  const struct {
    std::optional<std::string> value;
    std::string binary;
  } cases[] = {
      {std::nullopt, kDefaultTool},    {"/opt/other/kiv", "/opt/other/kiv"}, {"relative/kiv", "relative/kiv"}, {"", ""},
#ifndef _WIN32  // Windows variables are UTF-16; see the test below
      {"/opt/\xFF/kiv", kDefaultTool},
#endif
  };
  for (const auto& c : cases) {
    proc::ScopedEnv env("KIV_BINARY", c.value);
    EXPECT_EQ(forward_slashes(tool_binary(kRoot)), c.binary) << c.value.value_or("(unset)");
  }
}

// Direct commands start and name KIV_BINARY; pipelines and the settings file
// always name the default binary.
TEST(FixtureTest, CommandsCarryTheToolEnvironment) {
  proc::ScopedEnv env("KIV_BINARY", "/opt/other/kiv");
  IsolatedHome home = isolated_home(kRoot, owner());
  const std::string h = command_text(home.path());
  const std::string yeb = command_text(home.path() / ".yeb");

  proc::Command direct = tool_command(home.path(), kRoot).command;
  EXPECT_EQ(direct.program, "/opt/other/kiv");
  EXPECT_TRUE(direct.args.empty());
  const std::vector<std::pair<std::string, std::string>> direct_env = {
      {"HOME", h}, {"USERPROFILE", h}, {"YEB_HOME", yeb}, {"KIV", "/opt/other/kiv"}, {"LIVE", "/opt/other/kiv live"}};
  EXPECT_EQ(direct.env, direct_env);

  proc::Command pipe = pipeline_command(home.path(), kRoot, "echo 'msg' | {tool} deliver nosuchid fromid").command;
  EXPECT_EQ(pipe.program, "bash");
  EXPECT_EQ(pipe.args, (std::vector<std::string>{"-c", "echo 'msg' | '" + kDefaultTool + "' deliver nosuchid fromid"}));
  const std::vector<std::pair<std::string, std::string>> pipe_env = {
      {"HOME", h}, {"USERPROFILE", h}, {"YEB_HOME", yeb}, {"KIV", kDefaultTool}, {"LIVE", kDefaultTool + " live"}};
  EXPECT_EQ(pipe.env, pipe_env);
}

TEST(FixtureTest, ForwardSlashes) {
  EXPECT_EQ(forward_slashes("C:\\Users\\me\\target\\debug\\kiv.exe"), "C:/Users/me/target/debug/kiv.exe");
  EXPECT_EQ(forward_slashes("/already/forward"), "/already/forward");
#ifdef _WIN32
  EXPECT_EQ(forward_slashes(std::wstring(L"C:\\bad\\\xD800\\name")), "C:/bad/\xEF\xBF\xBD/name");
#else
  EXPECT_EQ(forward_slashes("/bad/\xFF/name"), "/bad/\xEF\xBF\xBD/name");
#endif
}

// On Windows the home and the tool keep the platform's backslashes in HOME,
// USERPROFILE and YEB_HOME, and carry forward slashes everywhere else.
TEST(FixtureTest, PathsKeepTheirPlatformForm) {
  IsolatedHome home = isolated_home(kRoot, owner());
  const std::string h = command_text(home.path());
  EXPECT_EQ(command_text(default_tool_binary(kRoot)),
            command_text(kRoot / "target" / "debug" / ("kiv" + std::string(kExecutableExtension))));
#ifdef _WIN32
  EXPECT_NE(h.find('\\'), std::string::npos) << h;
  EXPECT_EQ(h.find('/'), std::string::npos) << h;
  EXPECT_EQ(command_text(default_tool_binary(kRoot)), "C:\\work\\a project\\target\\debug\\kiv.exe");
#endif
  proc::Command command = tool_command(home.path(), kRoot).command;
  EXPECT_EQ(command.env[2], (std::pair<std::string, std::string>{
                                "YEB_HOME", h + (h.find('\\') != std::string::npos ? "\\" : "/") + ".yeb"}));
  EXPECT_EQ(command.env[3].second.find('\\'), std::string::npos) << command.env[3].second;
}

// Paths without '"', '\' or control characters go in unchanged; the others
// are escaped so the file stays valid JSON.
TEST(FixtureTest, SettingsJsonEscapesThePath) {
  EXPECT_EQ(settings_json("/p/kiv"), R"({"env":{"KIV":"/p/kiv","LIVE":"/p/kiv live"},"hooks":{}})");
  EXPECT_EQ(settings_json("C:/a b/ü/kiv.exe"),
            R"({"env":{"KIV":"C:/a b/ü/kiv.exe","LIVE":"C:/a b/ü/kiv.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_json("/a\"b\\c\n\x1f/kiv"),
            R"({"env":{"KIV":"/a\"b\\c\u000a\u001f/kiv","LIVE":"/a\"b\\c\u000a\u001f/kiv live"},"hooks":{}})");
}

TEST(FixtureTest, ShellLineQuotesEverything) {
  proc::Command command;
  command.program = "/p q/kiv";
  command.args = {"stop", "it's"};
  command.env = {{"HOME", "/h"}};
  EXPECT_EQ(shell_line(command), "HOME='/h' '/p q/kiv' 'stop' 'it'\\''s'");
}

}  // namespace
}  // namespace golden
