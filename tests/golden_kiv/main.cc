// The golden test program for kiv: one GoogleTest test per catalogue row.
#include <gtest/gtest.h>

#include "scenario.h"

namespace {

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(const golden::Scenario& scenario) : scenario_(scenario) {}

  void TestBody() override {
    if (std::optional<golden::Failure> failure = golden::run_scenario(scenario_, KIV_PROJECT_ROOT)) {
      GTEST_FAIL_AT(golden::catalogue_file(), scenario_.line) << failure->message() << "\n" << failure->details();
    }
  }

 private:
  const golden::Scenario& scenario_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Registration needs neither the tool nor the golden files: both are looked
  // up when a test runs, so listing the tests always works.
  for (const golden::Scenario& scenario : golden::catalogue()) {
    testing::RegisterTest("golden_kiv", std::string(scenario.test_name).c_str(), nullptr, nullptr,
                          golden::catalogue_file(), scenario.line,
                          [&scenario]() -> testing::Test* { return new ScenarioTest(scenario); });
  }
  return RUN_ALL_TESTS();
}
