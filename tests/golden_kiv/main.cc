// The golden test program for kiv: one GoogleTest test per catalogue row.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform.h"
#include "scenario.h"
#include "stop.h"

namespace {

// GoogleTest prints a failure as a C string, which would end at the first
// NUL byte the tool wrote and hide the rest of the report.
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
  // blocked for the runner to read.
  golden::stop_cleanly_on_signals();
  // The homes of runs killed outright (a CTest timeout) are left to the
  // next run.
  golden::remove_homes_of_dead_runs();
  testing::InitGoogleTest(&argc, argv);
  // Registration needs neither the tool nor the golden files: both are looked
  // up when a test runs, so listing the tests always works.
  for (const golden::Scenario& scenario : golden::catalogue()) {
    testing::RegisterTest("golden_kiv", std::string(scenario.test_name).c_str(), nullptr, nullptr,
                          golden::catalogue_file(), scenario.line,
                          [&scenario]() -> testing::Test* { return new ScenarioTest(scenario); });
  }
  const int status = RUN_ALL_TESTS();
  golden::stop_if_asked();
  return status;
}
