// The built golden program as a user meets it: a filter that selects
// nothing fails, and a set-up that would fail every scenario the same way
// is said once, by name, before the scenarios run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_project.h"
#include "proc/runner.h"

namespace golden {
namespace {

proc::RunOutput golden_kiv(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::RunOutput output;
  EXPECT_FALSE(proc::run_command({GOLDEN_KIV, std::move(args), std::move(env)}, output));
  return output;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A typo in a filter is no green run; listing still works.
TEST(ProgramTest, FilterThatSelectsNothingFails) {
  const proc::RunOutput typo = golden_kiv({"--gtest_filter=*stup*"});
  EXPECT_EQ(typo.status, 1) << typo.stdout_;
  std::string names;
  for (const Scenario& s : catalogue()) names += (names.empty() ? "" : ", ") + std::string(s.test_name);
  EXPECT_NE(typo.stdout_.find("golden_kiv: no scenario matches the filter; the " + std::to_string(catalogue().size()) +
                              " scenarios, each as golden_kiv.<name>, are: " + names + "\n"),
            std::string::npos)
      << typo.stdout_;
  const proc::RunOutput listed = golden_kiv({"--gtest_list_tests"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(count(listed.stdout_, "\n  golden_"), catalogue().size()) << listed.stdout_;
  EXPECT_EQ(listed.stdout_.find("golden_kiv: "), std::string::npos) << listed.stdout_;
}

// Each broken set-up is named once before the scenarios, whatever the
// scenarios then say one by one.
TEST(ProgramTest, BrokenSetUpIsSaidOnceByName) {
  FakeProject project;
  const std::filesystem::path not_executable = project.dir() / "kiv-plain";
  write(not_executable, "#!/bin/bash\n");
  const std::string dir = project.dir().string();
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"TMPDIR", dir + "/missing"}},
       {"golden_kiv: every scenario will fail at its start: no home can be made in " + dir +
        "/missing (from TMPDIR): No such file or directory\n"}},
      {{{"KIV_BINARY", ""}},
       {"golden_kiv: the direct runs start the empty path (KIV_BINARY is set to the empty text); the two delivery "
        "pipelines always run the default binary, ",
        "golden_kiv: the scenarios that start the tool directly will fail at their start: KIV_BINARY is set to the "
        "empty text\n"}},
      {{{"KIV_BINARY", dir}},
       {"golden_kiv: the direct runs start " + dir + ", from KIV_BINARY; ",
        "golden_kiv: the scenarios that start the tool directly will fail at their start: " + dir +
            ": Is a directory (from KIV_BINARY)\n"}},
      {{{"KIV_BINARY", not_executable.string()}},
       {"will fail at their start: " + not_executable.string() + ": Permission denied (from KIV_BINARY)\n"}},
      {{{"PATH", dir + "/empty"}},
       {"golden_kiv: the two delivery scenarios will fail at their start: bash: No such file or directory (PATH is " +
        dir + "/empty)\n"}},
  };
  for (const auto& c : cases) {
    const proc::RunOutput out = golden_kiv({"--gtest_filter=*stop_all"}, c.env);
    EXPECT_NE(out.status, -1);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(count(out.stdout_, line), 1u) << c.env[0].first << ": no\n" << line << "\nonce in\n" << out.stdout_;
    }
    // The notes come before the first scenario.
    EXPECT_LT(out.stdout_.find("golden_kiv: "), out.stdout_.find("[ RUN      ]")) << out.stdout_;
  }
}

}  // namespace
}  // namespace golden
