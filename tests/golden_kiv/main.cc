// The golden test program for kiv: one GoogleTest test per catalogue row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "fixture.h"
#include "platform.h"
#include "proc/stop.h"
#include "scenario.h"
#include "stop.h"

namespace {

// GoogleTest prints a failure as a C string, which would end at the first
// NUL byte and hide the rest of the report.
std::string printable(std::string text) {
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2)) text.replace(at, 1, "\\0");
  return text;
}

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(const golden::Scenario& scenario) : scenario_(scenario) {}

  // The one place a scenario's failure becomes the test's.
  void TestBody() override {
    golden::ScenarioRun run(scenario_, KIV_PROJECT_ROOT);
    try {
      golden::run_scenario(run);
    } catch (const golden::Failure& failure) {
      GTEST_FAIL_AT(golden::catalogue_file(), scenario_.line) << printable(run.report(failure));
    }
  }

 private:
  const golden::Scenario& scenario_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread keeps the stop signals
  // blocked for the runner to watch.
  proc::watch_for_stop();
  testing::InitGoogleTest(&argc, argv);
  // The homes and processes of runs killed outright (a CTest timeout) are
  // left to the next run. Said on standard error: CTest reads the test
  // listing from standard output.
  for (const std::string& note : golden::remove_homes_of_dead_runs()) std::cerr << note << "\n";
  // Registration needs neither the tool nor the golden files: both are looked
  // up when a test runs, so listing the tests always works.
  for (const golden::Scenario& scenario : golden::catalogue()) {
    testing::RegisterTest("golden_kiv", std::string(scenario.test_name).c_str(), nullptr, nullptr,
                          golden::catalogue_file(), scenario.line,
                          [&scenario]() -> testing::Test* { return new ScenarioTest(scenario); });
  }
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (!listing) {
    for (const std::string& note : golden::setup_notes(KIV_PROJECT_ROOT)) std::cout << note << "\n";
  }
  const int status = RUN_ALL_TESTS();
  golden::stop_if_asked();
  // A filter that selects nothing would pass in silence: a typo in CI would
  // read as green. A shard may rightly get nothing.
  if (!listing && testing::UnitTest::GetInstance()->test_to_run_count() == 0 &&
      std::getenv("GTEST_TOTAL_SHARDS") == nullptr) {
    std::string names;
    for (const golden::Scenario& scenario : golden::catalogue()) {
      names += (names.empty() ? "" : ", ") + std::string(scenario.test_name);
    }
    std::cout << "golden_kiv: no scenario matches the filter; the nine, each as golden_kiv.<name>, are: " << names
              << "\n";
    return 1;
  }
  return status;
}
