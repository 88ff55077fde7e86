// The golden test program for kiv: one GoogleTest test per catalogue row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "fixture.h"
#include "os.h"
#include "proc/stop.h"
#include "report.h"
#include "scenario.h"
#include "supervisor.h"

namespace {

constexpr char kHelp[] =
    "\n"
    "golden_kiv runs the golden scenarios of kiv, one GoogleTest test each\n"
    "(golden_kiv.golden_<case>), and takes GoogleTest's options above.\n"
    "\n"
    "  KIV_BINARY=/path/to/kiv   start that binary for the direct runs instead of\n"
    "                            target/debug/kiv under the project root; the two\n"
    "                            delivery pipelines always run the default binary\n"
    "  tests/golden/kiv/         the golden files: <case>.exitcode and\n"
    "                            <case>.stdout, read afresh by every scenario\n"
    "  golden_kiv_bless          shows how the tool differs from the golden files\n"
    "                            and, with --write or --review, brings them up to\n"
    "                            date after a deliberate change to kiv\n"
    "                            (golden_kiv_bless --help)\n";

class ScenarioTest : public testing::Test {
 public:
  ScenarioTest(const golden::Scenario& scenario, golden::Supervisor& supervisor)
      : scenario_(scenario), supervisor_(supervisor) {}

  // The one place a scenario's failure becomes the test's, and a stop
  // the program's end: once the scenario has unwound, its processes ended
  // and its home removed.
  void TestBody() override {
    bool stopped = false;
    {
      golden::ScenarioRun run(scenario_, KIV_PROJECT_ROOT, supervisor_);
      try {
        golden::run_scenario(run);
      } catch (const golden::Failure& failure) {
        ADD_FAILURE_AT(golden::catalogue_file(), scenario_.line) << golden::failure_report(run.record(), failure);
      } catch (const golden::Stopped&) {
        stopped = true;
      }
    }
    if (stopped) supervisor_.end_by_stop();
  }

 private:
  const golden::Scenario& scenario_;
  golden::Supervisor& supervisor_;
};

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread keeps the stop signals
  // blocked for the runner and the supervisor to hear.
  proc::watch_for_stop();
  // Never destroyed: a stop may come while the program exits. Held by a
  // static pointer, so a leak checker sees it reachable to the end.
  static auto* const owner = new golden::Supervisor();
  golden::Supervisor& supervisor = *owner;
  // From here on no write of the program's, GoogleTest's included, can hold
  // up a stop: each hears it while it waits for a reader.
  static const golden::StreamWriter write = [&supervisor](golden::Output output, std::string_view bytes) {
    supervisor.write(output, bytes);
  };
  const bool terminal = golden::route_standard_streams(write);
  const auto say = [&supervisor](golden::Output output, const std::string& line) {
    supervisor.write(output, line + "\n");
  };
  const bool help = asks_for_help(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (help) {
    say(golden::Output::kStdout, kHelp);
    return 0;
  }
  // GoogleTest colours its report only on a terminal, which it can no longer
  // see through the routed stream.
  const char* term = std::getenv("TERM");
  if (terminal && GTEST_FLAG_GET(color) == "auto" && term != nullptr && std::string_view(term) != "dumb") {
    GTEST_FLAG_SET(color, "yes");
  }
  // The homes of runs killed outright (a CTest timeout) are left to the
  // next run; their processes ended with them. Said on standard error:
  // CTest reads the test listing from standard output.
  // A stop that comes meanwhile ends the sweep: no scenario starts.
  for (const std::string& note : supervisor.sweep_dead_runs()) say(golden::Output::kStderr, note);
  supervisor.end_if_stopped();
  // Registration needs neither the tool nor the golden files: both are looked
  // up when a test runs, so listing the tests always works.
  for (const golden::Scenario& scenario : golden::catalogue()) {
    testing::RegisterTest(
        "golden_kiv", std::string(scenario.test_name).c_str(), nullptr, nullptr, golden::catalogue_file(),
        scenario.line, [&scenario, &supervisor]() -> testing::Test* { return new ScenarioTest(scenario, supervisor); });
  }
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (!listing) {
    for (const std::string& note : golden::setup_notes(KIV_PROJECT_ROOT, "golden_kiv")) {
      say(golden::Output::kStdout, note);
    }
  }
  const int status = RUN_ALL_TESTS();
  supervisor.end_if_stopped();
  // A filter that selects nothing would pass in silence: a typo in CI would
  // read as green. A shard may rightly get nothing.
  if (!listing && testing::UnitTest::GetInstance()->test_to_run_count() == 0 &&
      std::getenv("GTEST_TOTAL_SHARDS") == nullptr) {
    std::string names;
    for (const golden::Scenario& scenario : golden::catalogue()) {
      names += (names.empty() ? "" : ", ") + std::string(scenario.test_name);
    }
    say(golden::Output::kStdout, "golden_kiv: no scenario matches the filter; the " +
                                     std::to_string(golden::catalogue().size()) +
                                     " scenarios, each as golden_kiv.<name>, are: " + names);
    return 1;
  }
  return status;
}
