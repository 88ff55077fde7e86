// A row of a user's own that masks what changes on every run: a read of a
// delivered message, whose time differs at every run, and the home's path.
#include <gtest/gtest.h>

#include <sstream>

#include "bless.h"
#include "fake_project.h"
#include "report.h"

namespace golden {
namespace {

// The row the README shows how to add.
const Scenario kReadRow{
    .test_name = "golden_read",
    .case_name = "read",
    .line = 1,
    .pipeline = "echo hi | {tool} deliver recvr s 2>/dev/null; {tool} read recvr",
    .start_failure = "failed to run the read pipeline",
    .before = Step{{"setup", "recvr"}, "failed to run kiv.sh setup recvr"},
    .checks = {{Check::kStdoutMatchesGolden, {}}},
};

// A read that says when the message came (never the same twice) and where
// the state is.
constexpr std::string_view kReads =
    R"("read "*) echo "From ${SENDER:-s} $(date +%s%N) 3"; echo hi; echo "state: $HOME/.yeb" ;;)";

std::string outcome(FakeProject& project, std::string* report = nullptr) {
  ScenarioRun run(kReadRow, project.root(), project.supervisor());
  try {
    run_scenario(run);
  } catch (const Failure& failure) {
    if (report != nullptr) *report = failure_report(run.record(), failure);
    return failure.message();
  }
  return "pass";
}

// The masked line and the home match on every run; a line the masks do not
// cover fails, naming the golden line and showing the tool's lines around
// it; bless keeps the masks that still match and writes the tool's text for
// the line that changed.
TEST(MaskedRowTest, MasksHoldWhatChangesAndBlessKeepsThem) {
  FakeProject project;
  project.tool(kReads);
  project.golden("read.exitcode", "0\n");
  project.golden("read.stdout", "From s [..] 3\nhi\nstate: [HOME]/.yeb\n");
  EXPECT_EQ(outcome(project), "pass");
  EXPECT_EQ(outcome(project), "pass") << "a second run, at another time";

  proc::ScopedEnv sender("SENDER", "t");
  std::string report;
  EXPECT_EQ(outcome(project, &report), "assertion failed: stdout matches golden_stdout(\"read\") with its masks");
  EXPECT_NE(report.find("  golden line 1 did not match the tool's line 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    | From s [..] 3\\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("the tool's stdout around its line 1"), std::string::npos) << report;

  std::istringstream no_answers;
  StreamAnswers answers(no_answers);
  std::ostringstream out, err;
  const std::vector<Scenario> rows = {kReadRow};
  // Exit 1 all the same: the fake project holds the fixed rows' files too, which this row does not read.
  (void)bless(project.root(), rows, {"--write"}, answers, out, err, project.supervisor());
  EXPECT_NE(out.str().find("wrote "), std::string::npos) << out.str();
  const std::string written = read(project.root() / "tests/golden/kiv/read.stdout");
  EXPECT_TRUE(written.starts_with("From t ")) << written;
  EXPECT_TRUE(written.ends_with(" 3\nhi\nstate: [HOME]/.yeb\n")) << written;
  EXPECT_EQ(written.find(project.dir().string()), std::string::npos) << "the home's path was written: " << written;
}

}  // namespace
}  // namespace golden
