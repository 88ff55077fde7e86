// Runs the real scenario bodies against fake projects: a fake kiv (a bash
// script) and golden files in a temporary project root.
#include "scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_project.h"
#include "fixture.h"
#include "report.h"
#include "test_support.h"
#include "text.h"

namespace golden {
namespace {

// What a person gets from one scenario: "pass", or the failure's message
// and the whole report made from it.
struct Outcome {
  std::string message = "pass";
  std::string report;
};

Outcome run(const Scenario& s, FakeProject& project) {
  Outcome outcome;
  {
    ScenarioRun run(s, project.root(), project.supervisor());
    try {
      run_scenario(run);
    } catch (const Failure& failure) {
      outcome = {failure.message(), failure_report(run.record(), failure)};
    }
  }
  EXPECT_FALSE(project.homes_left()) << s.test_name << " left its home behind";
  return outcome;
}

std::string outcome(const Scenario& s, FakeProject& project) { return run(s, project).message; }

// Whether `pid` is gone (or a zombie waiting for its reaper) within 10 s.
bool eventually_gone(long pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t after_name = line.rfind(')');
    if (after_name != std::string::npos && line.compare(after_name + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What `seq first last` writes.
std::string numbers(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Against a tool that does what the golden files say, all the fixed rows pass and
// leave nothing behind.
TEST(ScenarioTest, AllPassAgainstAWellBehavedTool) {
  FakeProject project;
  for (const Scenario& s : fixed_rows()) EXPECT_EQ(outcome(s, project), "pass") << s.test_name;
  EXPECT_EQ(project.log(),
            "kiv cleanup-session\nkiv setup recvr\nkiv deliver recvr senderid\nkiv stop recvr\n"
            "kiv deliver nosuchid fromid\nkiv list\nkiv session-resume\nkiv setup testid\nkiv stop --all\n"
            "kiv stop nosuchid\nkiv foobar\n");
}

// Which check fails, with which message, and what the report shows besides
// it, for each kind of wrong tool or golden file. The message is the whole
// text a person sees first; the report must show what the tool did.
TEST(ScenarioTest, FailsOnTheRightCheckWithTheRightMessage) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string_view arms;
    std::vector<std::pair<std::string, std::string>> golden;
    std::string_view test;
    std::string message;
    std::vector<std::string> shows = {};
  } cases[] = {
      {"wrong exit code",
       R"("stop --all") echo out-text; echo err-text >&2; exit 3 ;;)",
       {},
       "golden_stop_all",
       "exit code mismatch for stop_all",
       {"  left (actual): 3\n right (golden): 0\n  golden file: tests/golden/kiv/stop_all.exitcode\n"
        "  to take the tool's value as the golden one: '" GOLDEN_KIV_BLESS "' --write stop_all\n",
        "  ended: exit code 3\n", "  stdout (9 bytes):\n    | out-text\\n\n",
        "  stderr (9 bytes):\n    | err-text\\n\n"}},
      {"output of an exit-code-only scenario is ignored",
       R"("stop --all") echo noise; echo noise >&2 ;;)",
       {},
       "golden_stop_all",
       "pass"},
      {"a signal is named, and never matches a golden -1",
       R"("stop --all") kill -SEGV $$ ;;)",
       {{"stop_all.exitcode", "-1\n"}},
       "golden_stop_all",
       "exit code mismatch for stop_all",
       {"  left (actual): -1 (killed by signal 11, SIGSEGV", " right (golden): -1\n"}},
      {"a pipeline's last command killed by a signal is named, and never matches its 128 + n",
       R"("deliver "*) echo "SENT:$2" >&2; kill -SEGV $$ ;;)",
       {{"deliver.exitcode", "139\n"}},
       "golden_deliver",
       "exit code mismatch for deliver",
       {"  left (actual): 139 (bash's status: the pipeline's last command was killed by signal 11, SIGSEGV)\n"
        " right (golden): 139\n",
        "  ended: exit code 139 (bash's status: the pipeline's last command was killed by signal 11, SIGSEGV)\n"}},
      {"a long stream is cut to its first and last lines",
       R"("stop --all") seq 1 100000; exit 3 ;;)",
       {},
       "golden_stop_all",
       "exit code mismatch for stop_all",
       {"    | 1\\n\n", "    | ... 99960 lines (588723 bytes) left out ...\n", "    | 100000\\n\n"}},
      {"token without the state file",
       R"("setup "*) echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       R"(assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / ".yeb/kivery/testid/ready")))",
       {"  nothing exists at .yeb in the home\n"}},
      {"the report lists what the tool left instead of the state file",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/Ready"; echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       R"(assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / ".yeb/kivery/testid/ready")))",
       {"  what the tool left under .yeb (3 entries):\n    .yeb/kivery/\n    .yeb/kivery/testid/\n"
        "    .yeb/kivery/testid/Ready\n"}},
      {"a dangling link counts as the state file",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && ln -s /nowhere "$YEB_HOME/kivery/$2/ready"; echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       "pass"},
      {"state file without the token",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready"; echo ready >&2 ;;)",
       {},
       "golden_setup",
       "setup stderr should contain 'READY:testid', got: ready\n"},
      {"carriage return before the line feed",
       R"(list) printf 'x\r\n'; echo "No online listeners. Pass --all to include offline." >&2 ;;)",
       {{"list_empty.stdout", "x\n"}},
       "golden_list_empty",
       R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))",
       {"  first difference at byte 1 (line 1, column 2)\n", "    | x\\r\\n\n"}},
      {"stdout is checked before the hint",
       R"(list) echo x ;;)",
       {},
       "golden_list_empty",
       R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))"},
      {"hint missing: the details name the token and its row",
       R"(list) echo "No online listeners." >&2 ;;)",
       {},
       "golden_list_empty",
       "list_empty stderr should contain the LIST-05 hint, got: No online listeners.\n",
       // The quoted stream's own line break ends the message's line: no
       // blank line follows.
       {"list_empty stderr should contain the LIST-05 hint, got: No online listeners.\n"
        "  expected on stderr: 'No online listeners. Pass --all to include offline.'\n"
        "  this check is fixed in the catalogue row at " +
        std::string(catalogue_file()) + ":" + std::to_string(scenario("golden_list_empty").line) +
        " (README: \"Adding a scenario, or changing a fixed check\")\n"}},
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
      {"reply on stdout instead of stderr: the report shows where it went",
       R"("stop "*) echo "STOPPED:$2" ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ",
       {"  stdout (17 bytes):\n    | STOPPED:nosuchid\\n\n", "  stderr (0 bytes): (empty)\n"}},
      {"delivery reply on stdout",
       R"("deliver "*) echo "SENT:$2" ;;)",
       {},
       "golden_deliver",
       "deliver stderr should contain 'SENT:recvr', got: ",
       {"    | SENT:recvr\\n\n"}},
      {"a failed delivery shows the setup run before it",
       R"("setup "*) echo "setup says why" >&2; exit 4 ;;)",
       {},
       "golden_deliver",
       "exit code mismatch for deliver",
       {std::string("exit code mismatch for deliver\n  before it, the step before failed: '@ROOT@/target/debug/kiv' ") +
            "'setup' 'recvr' ended with exit code 4; its standard error begins: setup says why\n  left (actual): 1\n",
        "the step before: ", "    | NO_PERCH:recvr\\n\n",
        "  ended: exit code 4\n  stderr (15 bytes):\n    | setup says why\\n\n", "the main run: 'bash' '-c' "}},
      {"a failed step's first line is cut at 400 bytes in the headline; its stream is framed below",
       R"("setup "*) printf 'w%.0s' $(seq 450) >&2; echo >&2; exit 4 ;;)",
       {},
       "golden_deliver",
       "exit code mismatch for deliver",
       {"ended with exit code 4; its standard error begins: " + std::string(400, 'w') + "\n  left (actual): 1\n"}},
      {"no reply for a missing target",
       R"("deliver "*) exit 1 ;;)",
       {},
       "golden_deliver_no_target",
       "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "},
      {"invalid UTF-8 on stderr is decoded lossily",
       R"("stop "*) printf 'STOPPED:nosuch\xffid\n' >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:nosuch\xEF\xBF\xBDid\n",
       {"    | STOPPED:nosuch\\xffid\\n\n"}},
      {"a NUL byte does not cut the message",
       R"("stop "*) printf 'before\0after\n' >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: before\\x00after\n",
       {"    | before\\x00after\\n\n"}},
      {"setup failing before a delivery does not matter",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready"; exit 1 ;;)",
       {},
       "golden_deliver",
       "pass"},
      {"a flood on stderr: the message is cut, the report stays short",
       R"("stop "*) seq 1 2000000 >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: " + numbers(1, 40) +
           "... (14888785 more bytes, 1999960 lines, left out here; the stream is framed below)",
       {"    | ... 1999960 lines (14888685 bytes) left out ...\n", "    | 2000000\\n\n"}},
      {"escape bytes never reach the terminal",
       R"("stop "*) printf 'STOPPED:\033[31mnosuch\302\233id\033[0m\r\n' >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "
       "STOPPED:\\x1b[31mnosuch\\xc2\\x9bid\\x1b[0m\\r\n",
       {"    | STOPPED:\\x1b[31mnosuch\\xc2\\x9bid\\x1b[0m\\r\\n\n"}},
      {"the state directory as a dangling link is listed with its target",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery" && ln -s /nowhere "$YEB_HOME/kivery/$2"; echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       R"(assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / ".yeb/kivery/testid/ready")))",
       {"    .yeb/kivery/testid -> /nowhere\n"}},
      {"a link in the state tree is listed under its own name, with its target",
       R"("setup "*) mkdir -p "$YEB_HOME/kivery" && ln -s / "$YEB_HOME/kivery/$2"; echo "READY:$2" >&2 ;;)",
       {},
       "golden_setup",
       R"(assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / ".yeb/kivery/testid/ready")))",
       {"  what the tool left under .yeb (2 entries):\n    .yeb/kivery/\n    .yeb/kivery/testid -> /\n"}},
      {"bidirectional-text controls are escaped like control bytes",
       R"("stop "*) printf 'STOPPED:\342\200\256nosuchid\n' >&2 ;;)",
       {},
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:\\xe2\\x80\\xaenosuchid\n",
       {"    | STOPPED:\\xe2\\x80\\xaenosuchid\\n\n"}},
      {"unparsable golden exit code",
       "",
       {{"stop_all.exitcode", "1.0\n"}},
       "golden_stop_all",
       "Failed to parse @ROOT@/tests/golden/kiv/stop_all.exitcode: invalid digit in exit code '1.0'",
       {"  ended: exit code 0\n"}},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.tool(c.arms);
    for (const auto& [name, bytes] : c.golden) project.golden(name, bytes);
    std::string expected = c.message;
    if (size_t at = expected.find("@ROOT@"); at != std::string::npos) expected.replace(at, 6, project.root().string());
    Outcome outcome = run(scenario(c.test), project);
    EXPECT_EQ(outcome.message, expected) << c.what;
    for (std::string part : c.shows) {
      if (size_t at = part.find("@ROOT@"); at != std::string::npos) part.replace(at, 6, project.root().string());
      EXPECT_NE(outcome.report.find(part), std::string::npos) << c.what << ": no\n"
                                                              << part << "\nin\n"
                                                              << outcome.report;
    }
    // Whatever the tool writes, the report stays readable.
    EXPECT_LT(std::count(outcome.report.begin(), outcome.report.end(), '\n'), 400) << c.what;
  }
}

// The report shows how to rerun the scenario by hand: the home rebuilt from
// the same description that built it, then every command in order.
TEST(ScenarioTest, ReportShowsHowToRerunByHand) {
  FakeProject project;
  project.tool(R"("stop --all") exit 3 ;;)");
  const std::string report = run(scenario("golden_stop_all"), project).report;
  const std::string tool = project.root().string() + "/target/debug/kiv";
  EXPECT_NE(report.find("/.claude/settings.json'"), std::string::npos) << report;
  EXPECT_NE(report.find(" && printf %s '" + settings_json(tool) + "' > '"), std::string::npos) << report;
  EXPECT_NE(
      report.find("KIV='" + tool + "' LIVE='" + tool + " live' '" + tool + "' 'stop' '--all'; echo \"exit $?\"\n"),
      std::string::npos)
      << report;
}

// A missing golden exit code fails the scenario only after the tool ran.
TEST(ScenarioTest, MissingExitCodeFileFailsAfterTheRun) {
  FakeProject project;
  project.remove_golden("stop_all.exitcode");
  const Outcome missing = run(scenario("golden_stop_all"), project);
  EXPECT_EQ(missing.message, "Failed to read " + project.root().string() +
                                 "/tests/golden/kiv/stop_all.exitcode: No such file or directory");
  EXPECT_NE(missing.report.find("  golden file: tests/golden/kiv/stop_all.exitcode\n  to take the tool's value as the "
                                "golden one: '" GOLDEN_KIV_BLESS "' --write stop_all\n"),
            std::string::npos)
      << missing.report;
  EXPECT_EQ(project.log(), "kiv stop --all\n");
}

// A standard output that differs in several places shows each of them, as
// the diff bless would show, and points at the golden file.
TEST(ScenarioTest, StdoutReportShowsEveryDifference) {
  FakeProject project;
  project.golden("list_empty.stdout", numbers(1, 60));
  project.tool(
      R"(list) seq 1 29; echo thirty; seq 31 44; echo forty-five; seq 46 60
      echo "No online listeners. Pass --all to include offline." >&2 ;;)");
  const Outcome outcome = run(scenario("golden_list_empty"), project);
  EXPECT_EQ(outcome.message, R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))");
  const std::string parts[] = {
      std::string(R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))") +
          "\n  the tool's standard output (left) is not what its golden file holds (right)\n",
      "  first difference at byte 78 (line 30, column 1)\n",
      "  as a diff (- golden, + the tool's):\n",
      "    -30\\n\n    +thirty\\n\n",
      "    -45\\n\n    +forty-five\\n\n",
      std::string("  golden file: tests/golden/kiv/list_empty.stdout\n") +
          "  to take the tool's value as the golden one: '" GOLDEN_KIV_BLESS "' --write list_empty\n",
  };
  for (const std::string& part : parts) {
    EXPECT_NE(outcome.report.find(part), std::string::npos) << "no\n" << part << "\nin\n" << outcome.report;
  }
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
  for (const Scenario& s : fixed_rows()) {
    std::string expected = std::string(s.start_failure) + ": No such file or directory";
    if (s.test_name == "golden_deliver") expected = "setup recvr failed: No such file or directory";
    if (s.test_name == "golden_deliver_no_target") expected = "exit code mismatch for deliver_no_target";
    Outcome outcome = run(s, project);
    EXPECT_EQ(outcome.message, expected) << s.test_name;
    EXPECT_NE(outcome.report.find(
                  "/target/debug/kiv: No such file or directory; build it with `cmake --workflow --preset golden`"),
              std::string::npos)
        << outcome.report;
  }
}

// KIV_BINARY moves the direct runs to another binary; the pipeline still
// delivers with the default one.
TEST(ScenarioTest, KivBinaryMovesOnlyDirectRuns) {
  FakeProject project;
  const std::filesystem::path other = project.dir() / "other" / "kiv-other";
  write(other, fake_tool(""), true);
  {
    proc::ScopedEnv env("KIV_BINARY", other.string());
    EXPECT_EQ(outcome(scenario("golden_deliver"), project), "pass");
    EXPECT_EQ(outcome(scenario("golden_deliver_no_target"), project), "pass");
  }
  EXPECT_EQ(project.log(),
            "kiv-other setup recvr\nkiv deliver recvr senderid\nkiv-other stop recvr\nkiv deliver nosuchid fromid\n");

  proc::ScopedEnv env("KIV_BINARY", (project.dir() / "missing").string());
  Outcome missing = run(scenario("golden_stop_all"), project);
  EXPECT_EQ(missing.message, "failed to run kiv.sh stop --all: No such file or directory");
  EXPECT_NE(missing.report.find("  program: " + (project.dir() / "missing").string() + ", from KIV_BINARY\n"),
            std::string::npos)
      << missing.report;
  EXPECT_EQ(outcome(scenario("golden_deliver_no_target"), project), "pass");
  proc::ScopedEnv empty("KIV_BINARY", "");
  Outcome empty_binary = run(scenario("golden_setup"), project);
  EXPECT_EQ(empty_binary.message, "failed to run kiv.sh setup testid: No such file or directory");
  EXPECT_NE(empty_binary.report.find("  program: KIV_BINARY is set to the empty text, which counts as set"),
            std::string::npos)
      << empty_binary.report;
}

// Without bash the delivery scenarios fail to start; the setup before the
// delivery has run by then.
TEST(ScenarioTest, MissingBashFailsTheDeliveries) {
  FakeProject project;
  proc::ScopedEnv path("PATH", (project.dir() / "empty").string());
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

// A run that has not ended by the first notice is named while it runs: the
// scenario, the run, its pid, how long it ran, and the last lines it wrote;
// again at the next notice. A tool that stopped itself is named as stopped,
// by which signal, not as one that runs on. Each tool waits for the test to
// let it go once two notices were given: an event, not a span of time, so a
// busy machine changes nothing.
TEST(ScenarioTest, LongRunsAreNamedWhileTheyRun) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    std::string_view arms;
    std::string shows;
    int release;  // 0: the file $FAKE_LOG.go lets the tool go; else the signal to send it
  } cases[] = {
      {"still running",
       R"("stop --all") echo $$ > "$FAKE_LOG.pid"; echo working >&2; while [ ! -e "$FAKE_LOG.go" ]; do sleep 0.01; done ;;)",
       "golden_kiv: golden_stop_all: the main run (pid @PID@) has run for N s and not ended: '@ROOT@/target/debug/kiv' "
       "'stop' '--all'\n  stdout so far (0 bytes): (empty)\n  stderr so far (8 bytes):\n    | working\\n\n",
       0},
      {"stopped by itself", R"("stop --all") echo $$ > "$FAKE_LOG.pid"; kill -STOP $$ ;;)",
       "golden_kiv: golden_stop_all: the main run (pid @PID@) is stopped (by signal 19, SIGSTOP), N s after its start; "
       "it goes on once continued (kill -CONT @PID@): '@ROOT@/target/debug/kiv' 'stop' '--all'\n",
       SIGCONT},
  };
  for (const auto& c : cases) {
    FakeProject project("project", 100ms);
    project.tool(c.arms);
    std::string result;
    std::thread scenario_thread([&] { result = outcome(scenario("golden_stop_all"), project); });
    const auto named = [&] {
      const std::string said = project.notices();
      size_t count = 0;
      for (size_t at = said.find("the main run (pid"); at != std::string::npos;
           at = said.find("the main run (pid", at + 1)) {
        ++count;
      }
      return count;
    };
    bool named_twice = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !named_twice && std::chrono::steady_clock::now() < until;) {
      named_twice = named() >= 2;
      std::this_thread::sleep_for(10ms);
    }
    if (c.release == 0) {
      write(project.dir() / "log.go", "");
    } else {
      const long pid = std::stol("0" + read(project.dir() / "log.pid"));
      if (pid > 1) (void)::kill(static_cast<pid_t>(pid), c.release);
    }
    scenario_thread.join();
    EXPECT_TRUE(named_twice) << c.what << ": no second notice in\n" << project.notices();
    EXPECT_EQ(result, "pass") << c.what;
    // How long a run had run depends on the machine's load.
    const std::string said = std::regex_replace(project.notices(), std::regex("[0-9]+(\\.[0-9])? s\\b"), "N s");
    std::string expected = c.shows;
    const auto fill = [&expected](std::string_view mark, std::string value) {
      if (!value.empty() && value.back() == '\n') value.pop_back();
      for (size_t at = expected.find(mark); at != std::string::npos; at = expected.find(mark, at + value.size())) {
        expected.replace(at, mark.size(), value);
      }
    };
    fill("@ROOT@", project.root().string());
    fill("@PID@", read(project.dir() / "log.pid"));
    EXPECT_NE(said.find(expected), std::string::npos) << c.what << ": no\n" << expected << "\nin\n" << said;
  }
}

// What a run writes past the capture limit is drained and dropped but for
// its end: a token there is still found, and a check that needs the part
// dropped says how much was written and how much kept.
TEST(ScenarioTest, StreamsPastTheCaptureLimit) {
  const struct {
    const char* what;
    std::string_view arms;
    std::string_view test;
    std::string message;
  } cases[] = {
      {"the token at the very end is found", R"("stop "*) seq 1 20000 >&2; echo "STOPPED:$2" >&2 ;;)",
       "golden_stop_nonexistent", "pass"},
      {"the token in the part dropped", R"("stop "*) seq 1 20000 >&2; echo "STOPPED:$2" >&2; seq 1 20000 >&2 ;;)",
       "golden_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: @QUOTED@\n(and no 'STOPPED:nosuchid' in its "
       "last 65536 bytes either): the tool wrote 217805 bytes to standard error, more than the 4096 bytes golden_kiv "
       "keeps of a stream; the check needs what was dropped"},
      {"standard output past the limit differs from a short golden file",
       R"(list) seq 1 20000; echo "No online listeners. Pass --all to include offline." >&2 ;;)", "golden_list_empty",
       R"(assertion `left == right` failed: stdout differs from golden_stdout("list_empty"))"},
  };
  for (const auto& c : cases) {
    FakeProject project("project", std::chrono::seconds(10), 4096);
    project.tool(c.arms);
    Outcome outcome = run(scenario(c.test), project);
    std::string expected = c.message;
    if (size_t at = expected.find("@QUOTED@"); at != std::string::npos) {
      expected.replace(at, 8, quoted_stream(numbers(1, 20000).substr(0, 4096)));
    }
    EXPECT_EQ(outcome.message, expected) << c.what;
    EXPECT_LT(std::count(outcome.report.begin(), outcome.report.end(), '\n'), 400) << c.what;
  }
}

// Whatever the tool does to its home, the home goes: a directory it took
// its permission bits from, .yeb, the home itself, a tree deeper than a
// path can name. The report never blames the tool for a home the program
// could not look into.
TEST(ScenarioTest, HomesAlwaysGo) {
  const struct {
    const char* what;
    std::string_view arms;
  } cases[] = {
      {"a directory of its own made unreadable",
       R"("stop --all") mkdir -p "$YEB_HOME/a/b" && touch "$YEB_HOME/a/b/f" && chmod 000 "$YEB_HOME/a/b" "$YEB_HOME/a" ;;)"},
      {".yeb made unreadable", R"("stop --all") mkdir -p "$YEB_HOME/k" && chmod 000 "$YEB_HOME" ;;)"},
      {"the home made unreadable", R"("stop --all") chmod 000 "$HOME" ;;)"},
      {"a tree 2000 levels deep",
       R"x("stop --all") mkdir -p "$YEB_HOME" && cd "$YEB_HOME" && mkdir -p "$(printf 'd/%.0s' {1..2000})" ;;)x"},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.tool(c.arms);
    EXPECT_EQ(outcome(scenario("golden_stop_all"), project), "pass") << c.what;
    EXPECT_FALSE(project.homes_left()) << c.what;
  }
  // Only a user without the right to read anyway sees the difference.
  FakeProject project;
  project.tool(R"("setup "*) echo "READY:$2" >&2; chmod 000 "$HOME" ;;)");
  const std::string message = outcome(scenario("golden_setup"), project);
  if (::geteuid() != 0) {
    EXPECT_EQ(message,
              "golden_kiv could not look for .yeb/kivery/testid/ready in the home: Permission denied (a directory on "
              "the way may have lost its permission bits)");
  } else {
    EXPECT_NE(message.find("assertion failed: "), std::string::npos) << message;
  }
}

// Processes a tool leaves in its process group end with its run, which
// says how many; the run still passes.
TEST(ScenarioTest, LeftoverProcessesEndWithTheRun) {
  const struct {
    const char* what;
    std::string_view arms;
    size_t left;
  } cases[] = {
      {"three in the tool's own group",
       R"("stop --all") for i in 1 2 3; do sleep 300 > /dev/null 2>&1 & echo $! >> "$FAKE_LOG.kids"; done ;;)", 3},
      {"one in a group of its own (set -m)",
       R"("stop --all") set -m; sleep 300 > /dev/null 2>&1 & echo $! >> "$FAKE_LOG.kids" ;;)", 1},
      // Without its end the run would wait for its output for ever.
      {"one in a session of its own, holding the output open",
       R"("stop --all") setsid sleep 300 & echo $! >> "$FAKE_LOG.kids" ;;)", 1},
      {"one detached, that goes on writing in the home",
       R"("stop --all") setsid bash -c 'while :; do : > "$HOME/again.$RANDOM"; done' < /dev/null > /dev/null 2>&1 &
                        echo $! >> "$FAKE_LOG.kids"; sleep 0.1 ;;)",
       1},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.tool(c.arms);
    // outcome() also holds that no home is left, made again or not.
    EXPECT_EQ(outcome(scenario("golden_stop_all"), project), "pass") << c.what;
    const std::string said = "golden_kiv: golden_stop_all: the main run left " + std::to_string(c.left) +
                             (c.left == 1 ? " process" : " processes") + " running when its tool ended; " +
                             (c.left == 1 ? "it was" : "they were") + " ended with it: '";
    EXPECT_NE(project.notices().find(said), std::string::npos) << c.what << "\n" << project.notices();
    std::istringstream kids(read(project.dir() / "log.kids"));
    size_t count = 0;
    for (long pid; kids >> pid; ++count) {
      EXPECT_TRUE(eventually_gone(pid)) << c.what << ": pid " << pid << " still runs";
    }
    EXPECT_EQ(count, c.left) << c.what;
  }
}

// A report names the build the default binary came from when another build
// than this program's put it in place (a sanitized one, say), and says
// nothing of it when this program's own build did.
TEST(ScenarioTest, ReportNamesTheBuildOfAToolFromAnotherBuild) {
  FakeProject project;
  project.tool(R"("stop --all") exit 3 ;;)");
  const std::filesystem::path record = project.root() / "target/debug/kiv.origin";
  write(record, "/elsewhere/build/asan\n");
  const std::string other = run(scenario("golden_stop_all"), project).report;
  EXPECT_NE(other.find("; it was built by /elsewhere/build/asan, not by this program's build, " KIV_BUILD_DIR
                       " (cmake --build '" KIV_BUILD_DIR "' --target kiv puts that one back)\n"),
            std::string::npos)
      << other;
  write(record, KIV_BUILD_DIR "\n");
  const std::string ours = run(scenario("golden_stop_all"), project).report;
  EXPECT_EQ(ours.find("it was built by"), std::string::npos) << ours;
}

// Every command a failure's report prints runs as printed from any
// directory: the lines that rebuild the home and rerun the tool give the
// tool's status, and the command that takes the tool's value names bless by
// its full path. A tool the system will not start (no #! line) is said to
// differ from what bash makes of the rerun line.
TEST(ScenarioTest, PrintedCommandsRunFromAnyDirectory) {
  FakeProject project;
  project.tool(R"("stop --all") exit 3 ;;)");
  const std::string report = run(scenario("golden_stop_all"), project).report;
  const size_t from = report.find("to reproduce by hand:\n");
  ASSERT_NE(from, std::string::npos) << report;
  std::string lines = report.substr(from + 22);
  lines.resize(std::min(lines.find("\n\n"), lines.size()));
  proc::RunOutput rerun;
  ASSERT_FALSE(proc::run_command({"bash", {"-c", "cd / && " + lines}, {}}, rerun));
  EXPECT_EQ(rerun.status, 0) << rerun.stderr_;
  EXPECT_EQ(rerun.stdout_, "exit 3\n") << lines;
  EXPECT_NE(report.find("  to take the tool's value as the golden one: '" GOLDEN_KIV_BLESS "' --write stop_all\n"),
            std::string::npos)
      << report;

  const std::filesystem::path plain = project.dir() / "plain";
  write(plain, "exit 0\n", true);
  proc::ScopedEnv binary("KIV_BINARY", plain.string());
  const std::string refused = run(scenario("golden_stop_all"), project).report;
  EXPECT_NE(refused.find("  # bash runs a file without a #! line as a script of its own, so the line above runs it; "
                         "golden_kiv starts the tool as the system does, which refuses it (Exec format error): add a "
                         "#! line\n"),
            std::string::npos)
      << refused;
}

}  // namespace
}  // namespace golden
