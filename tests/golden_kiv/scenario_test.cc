// Runs the real scenario bodies against fake projects: a fake kiv (a bash
// script) and golden files in a temporary project root.
#include "scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture.h"
#include "platform.h"
#include "test_support.h"

namespace golden {
namespace {

// A well-behaved tool: each command does what the golden files expect. A
// case puts its own arms in front of these, and the first match wins.
constexpr std::string_view kFakeTool = R"(#!/bin/bash
echo "${0##*/} $*" >> "$FAKE_LOG"
case "$*" in
@ARMS@
  "setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready" && echo "READY:$2" >&2 ;;
  list) echo "No online listeners. Pass --all to include offline." >&2 ;;
  "stop --all") ;;
  "stop "*) rm -f "$YEB_HOME/kivery/$2/ready"; echo "STOPPED:$2" >&2 ;;
  "deliver "*) cat > /dev/null
    if [ -e "$YEB_HOME/kivery/$2/ready" ]; then echo "SENT:$2" >&2; else echo "NO_PERCH:$2" >&2; exit 1; fi ;;
  session-resume|cleanup-session) ;;
  *) echo "kiv: unknown command '$1'" >&2; echo "Usage: kiv <command>" >&2; exit 2 ;;
esac
)";

const Scenario& scenario(std::string_view test_name) {
  for (const Scenario& s : catalogue()) {
    if (s.test_name == test_name) return s;
  }
  throw std::invalid_argument("no scenario " + std::string(test_name));
}

void write(const std::filesystem::path& path, std::string_view bytes, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read(const std::filesystem::path& path) {
  std::string bytes;
  (void)read_file(path, bytes);
  return bytes;
}

std::string fake_tool(std::string_view arms) {
  std::string script(kFakeTool);
  script.replace(script.find("@ARMS@"), 6, arms);
  return script;
}

// A project root with a fake tool and the golden files of the real one. Its
// homes go to a temporary directory of its own, so that a home left behind
// shows.
class FakeProject {
 public:
  explicit FakeProject(std::string_view root_name = "project")
      : dir_(isolated_home("/unused")),
        root_(dir_.path() / root_name),
        homes_(dir_.path() / "homes"),
        log_(dir_.path() / "log"),
        tmpdir_("TMPDIR", homes_.string()),
        log_env_("FAKE_LOG", log_.string()) {
    std::filesystem::create_directories(homes_);
    tool("");
    for (const char* name : {"setup", "list_empty", "stop_nonexistent", "stop_all", "session_resume_empty",
                             "cleanup_session_empty", "deliver"}) {
      golden(std::string(name) + ".exitcode", "0\n");
    }
    golden("deliver_no_target.exitcode", "1\n");
    golden("unknown_cmd.exitcode", "2\n");
    golden("list_empty.stdout", "");
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void tool(std::string_view arms) { write(default_tool_binary(root_), fake_tool(arms), true); }
  void golden(const std::string& name, std::string_view bytes) { write(root_ / "tests/golden/kiv" / name, bytes); }
  void remove_golden(const std::string& name) { std::filesystem::remove(root_ / "tests/golden/kiv" / name); }
  std::string log() const { return read(log_); }
  bool homes_left() const { return !std::filesystem::is_empty(homes_); }

 private:
  IsolatedHome dir_;
  std::filesystem::path root_, homes_, log_;
  ScopedEnv tmpdir_, log_env_;
};

std::string outcome(const Scenario& s, const FakeProject& project) {
  std::optional<Failure> failure = run_scenario(s, project.root());
  EXPECT_FALSE(project.homes_left()) << s.test_name << " left its home behind";
  return failure ? failure->message() : "pass";
}

// Against a tool that does what the golden files say, all nine pass and
// leave nothing behind.
TEST(ScenarioTest, AllPassAgainstAWellBehavedTool) {
  FakeProject project;
  for (const Scenario& s : catalogue()) EXPECT_EQ(outcome(s, project), "pass") << s.test_name;
  EXPECT_EQ(project.log(),
            "kiv cleanup-session\nkiv setup recvr\nkiv deliver recvr senderid\nkiv stop recvr\n"
            "kiv deliver nosuchid fromid\nkiv list\nkiv session-resume\nkiv setup testid\nkiv stop --all\n"
            "kiv stop nosuchid\nkiv foobar\n");
}

TEST(ScenarioTest, CatalogueIsInAlphabeticalOrder) {
  std::vector<std::string_view> names;
  for (const Scenario& s : catalogue()) names.push_back(s.test_name);
  EXPECT_EQ(names.size(), 9u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Which check fails, and with which message, for each kind of wrong tool or
// golden file. The message is the whole text a person sees first.
TEST(ScenarioTest, FailsOnTheRightCheckWithTheRightMessage) {
  const struct {
    const char* what;
    std::string_view arms;
    std::vector<std::pair<std::string, std::string>> golden;
    std::string_view test;
    std::string message;
  } cases[] = {
      {"wrong exit code", R"("stop --all") exit 3 ;;)", {}, "golden_stop_all", "exit code mismatch for stop_all"},
      {"output of an exit-code-only scenario is ignored",
       R"("stop --all") echo noise; echo noise >&2 ;;)",
       {},
       "golden_stop_all",
       "pass"},
      {"token without the state file",
       R"("setup "*) echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       R"(assertion failed: std::filesystem::exists(home.path() / ".yeb/kivery/testid/ready"))"},
      {"state file without the token",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready"; echo ready >&2 ;;)",
       {},
       "golden_setup",
       "setup stderr should contain 'READY:testid', got: ready\n"},
      {"carriage return before the line feed",
       R"(list) printf 'x\r\n'; echo "No online listeners. Pass --all to include offline." >&2 ;;)",
       {{"list_empty.stdout", "x\n"}},
       "golden_list_empty",
       R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))"},
      {"stdout is checked before the hint",
       R"(list) echo x ;;)",
       {},
       "golden_list_empty",
       R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))"},
      {"hint missing",
       R"(list) echo "No online listeners." >&2 ;;)",
       {},
       "golden_list_empty",
       "list_empty stderr should contain the LIST-05 hint, got: No online listeners.\n"},
      {"usage without the command's name",
       R"(foobar) echo "Usage: kiv" >&2; exit 2 ;;)",
       {},
       "golden_unknown_cmd",
       "unknown_cmd stderr should mention 'foobar', got: Usage: kiv\n"},
      {"name without the usage",
       R"(foobar) echo "foobar? usage: kiv" >&2; exit 2 ;;)",
       {},
       "golden_unknown_cmd",
       "unknown_cmd stderr should contain 'Usage:', got: foobar? usage: kiv\n"},
      {"reply on stdout instead of stderr",
       R"("stop "*) echo "STOPPED:$2" ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "},
      {"delivery reply on stdout",
       R"("deliver "*) echo "SENT:$2" ;;)",
       {},
       "golden_deliver",
       "deliver stderr should contain 'SENT:recvr', got: "},
      {"no reply for a missing target",
       R"("deliver "*) exit 1 ;;)",
       {},
       "golden_deliver_no_target",
       "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "},
      {"invalid UTF-8 on stderr is decoded lossily",
       R"("stop "*) printf 'STOPPED:nosuch\xffid\n' >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:nosuch\xEF\xBF\xBDid\n"},
      {"setup failing before a delivery does not matter",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready"; exit 1 ;;)",
       {},
       "golden_deliver",
       "pass"},
      {"unparsable golden exit code",
       "",
       {{"stop_all.exitcode", "1.0\n"}},
       "golden_stop_all",
       "Failed to parse @ROOT@/tests/golden/kiv/stop_all.exitcode: invalid digit in exit code '1.0'"},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.tool(c.arms);
    for (const auto& [name, bytes] : c.golden) project.golden(name, bytes);
    std::string expected = c.message;
    if (size_t at = expected.find("@ROOT@"); at != std::string::npos) expected.replace(at, 6, project.root().string());
    EXPECT_EQ(outcome(scenario(c.test), project), expected) << c.what;
  }
}

// The report of a wrong exit code shows both values, the actual one left,
// and how to rerun the scenario by hand.
TEST(ScenarioTest, ExitCodeReportShowsBothValuesAndTheCommand) {
  FakeProject project;
  project.tool(R"("stop --all") exit 3 ;;)");
  std::optional<Failure> failure = run_scenario(scenario("golden_stop_all"), project.root());
  ASSERT_TRUE(failure);
  const std::string& details = failure->details();
  EXPECT_NE(details.find("  left (actual): 3\n right (golden): 0\n"), std::string::npos) << details;
  EXPECT_NE(details.find("KIV='" + project.root().string() + "/target/debug/kiv' LIVE='"), std::string::npos)
      << details;
  EXPECT_NE(details.find("/target/debug/kiv' 'stop' '--all'"), std::string::npos) << details;
}

// A missing golden exit code fails the scenario only after the tool ran.
TEST(ScenarioTest, MissingExitCodeFileFailsAfterTheRun) {
  FakeProject project;
  project.remove_golden("stop_all.exitcode");
  EXPECT_EQ(
      outcome(scenario("golden_stop_all"), project),
      "Failed to read " + project.root().string() + "/tests/golden/kiv/stop_all.exitcode: No such file or directory");
  EXPECT_EQ(project.log(), "kiv stop --all\n");
}

// The clean-up run after a delivery is skipped when a check fails.
TEST(ScenarioTest, FailedCheckSkipsLaterSteps) {
  FakeProject project;
  project.tool(R"("deliver "*) exit 0 ;;)");
  EXPECT_EQ(outcome(scenario("golden_deliver"), project), "deliver stderr should contain 'SENT:recvr', got: ");
  EXPECT_EQ(project.log(), "kiv setup recvr\nkiv deliver recvr senderid\n");
}

// Without a tool binary every direct run fails to start, before any golden
// file is read; the pipelines still start bash.
TEST(ScenarioTest, MissingToolFailsEachScenarioAtItsStart) {
  FakeProject project;
  std::filesystem::remove(default_tool_binary(project.root()));
  project.remove_golden("stop_all.exitcode");  // not read: the start fails first
  for (const Scenario& s : catalogue()) {
    std::string expected = std::string(s.start_failure) + ": No such file or directory";
    if (s.test_name == "golden_deliver") expected = "setup recvr failed: No such file or directory";
    if (s.test_name == "golden_deliver_no_target") expected = "exit code mismatch for deliver_no_target";
    EXPECT_EQ(outcome(s, project), expected) << s.test_name;
  }
}

// KIV_BINARY moves the direct runs to another binary; the pipeline still
// delivers with the default one.
TEST(ScenarioTest, KivBinaryMovesOnlyDirectRuns) {
  FakeProject project;
  const std::filesystem::path other = project.dir() / "other" / "kiv-other";
  write(other, fake_tool(""), true);
  {
    ScopedEnv env("KIV_BINARY", other.string());
    EXPECT_EQ(outcome(scenario("golden_deliver"), project), "pass");
    EXPECT_EQ(outcome(scenario("golden_deliver_no_target"), project), "pass");
  }
  EXPECT_EQ(project.log(),
            "kiv-other setup recvr\nkiv deliver recvr senderid\nkiv-other stop recvr\nkiv deliver nosuchid fromid\n");

  ScopedEnv env("KIV_BINARY", (project.dir() / "missing").string());
  EXPECT_EQ(outcome(scenario("golden_stop_all"), project),
            "failed to run kiv.sh stop --all: No such file or directory");
  EXPECT_EQ(outcome(scenario("golden_deliver_no_target"), project), "pass");
  ScopedEnv empty("KIV_BINARY", "");
  EXPECT_EQ(outcome(scenario("golden_setup"), project), "failed to run kiv.sh setup testid: No such file or directory");
}

// Without bash the delivery scenarios fail to start; the setup before the
// delivery has run by then.
TEST(ScenarioTest, MissingBashFailsTheDeliveries) {
  FakeProject project;
  ScopedEnv path("PATH", (project.dir() / "empty").string());
  EXPECT_EQ(outcome(scenario("golden_deliver"), project), "deliver failed: No such file or directory");
  EXPECT_EQ(outcome(scenario("golden_deliver_no_target"), project),
            "deliver_no_target failed: No such file or directory");
  EXPECT_EQ(project.log(), "kiv setup recvr\n");
}

// A project path with blanks, quotes and shell syntax reaches the tool as one
// word and runs nothing of its own.
TEST(ScenarioTest, ProjectPathIsNotShellCode) {
  FakeProject project("a b;$(touch pwned)'\"q");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(project.dir());
  EXPECT_EQ(outcome(scenario("golden_deliver"), project), "pass");
  EXPECT_EQ(outcome(scenario("golden_setup"), project), "pass");
  EXPECT_FALSE(std::filesystem::exists(project.dir() / "pwned"));
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace golden
