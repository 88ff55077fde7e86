// The golden program under repetition and concurrency: the real scenarios
// against the real kiv, many times over and on several threads or processes
// at once, must never fail and must leave no home, child or descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "proc/runner.h"
#include "scenario.h"
#include "scratch.h"
#include "supervisor.h"
#include "test_support.h"

namespace golden {
namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // readdir_r is deprecated; readdir is safe on a stream no other thread uses.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::stoi(entry->d_name));
  }
  const int own = ::dirfd(dir);
  ::closedir(dir);
  fds.erase(own);
  return fds;
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Homes go to a directory of the test's own, so one left behind shows.
class StressTest : public testing::Test {
 protected:
  StressTest() : homes_(dir_.path() / "homes"), tmpdir_("TMPDIR", homes_.string()) {
    std::filesystem::create_directories(homes_);
  }

  ScratchDir dir_;
  Supervisor supervisor_;
  std::filesystem::path homes_;
  proc::ScopedEnv tmpdir_;
};

// Scenario runs and plain runner calls interleave on several threads; every
// one passes, and afterwards no child is left to reap, no descriptor is left
// open and no home is left on disk.
TEST_F(StressTest, ScenariosAndRunsOnManyThreadsLeaveNothingBehind) {
  constexpr int kScenarioThreads = 3, kScenarioRounds = 3, kRunnerThreads = 3, kRuns = 40;
  // The process's shepherd, a child, and its socket live as long as the
  // process: started before the count, they are not left behind.
  proc::RunOutput first;
  ASSERT_FALSE(proc::run_command(proc::Command{RUNNER_HELPER, {"exit", "0"}, {}}, first));
  const std::set<int> fds_before = open_descriptors();

  std::vector<std::vector<std::string>> problems(kScenarioThreads + kRunnerThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kScenarioThreads; ++t) {
    threads.emplace_back([this, &problems, t] {
      for (int round = 0; round < kScenarioRounds; ++round) {
        for (const Scenario& scenario : catalogue()) {
          ScenarioRun run(scenario, KIV_PROJECT_ROOT, supervisor_);
          try {
            run_scenario(run);
          } catch (const Failure& failure) {
            problems[t].push_back(std::string(scenario.test_name) + ": " + failure.message());
          }
        }
      }
    });
  }
  for (int t = kScenarioThreads; t < kScenarioThreads + kRunnerThreads; ++t) {
    threads.emplace_back([&problems, t] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string token = std::to_string(t * 1000 + r);
        proc::Command command{RUNNER_HELPER, {"arg", token, "write", "err", "70000", "exit", "3"}, {}};
        proc::RunOutput output;
        if (std::error_code ec = proc::run_command(command, output)) {
          problems[t].push_back("run " + token + ": " + ec.message());
        } else if (output.status != 3 || output.stdout_ != token + "\n" || output.stderr_.size() != 70000) {
          problems[t].push_back("run " + token + ": status " + output.status.value_text() + ", stdout '" +
                                output.stdout_ + "'");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < problems.size(); ++t) {
    EXPECT_TRUE(problems[t].empty()) << "thread " << t << ": " << testing::PrintToString(problems[t]);
  }

  // The shepherd runs on; nothing else of ours ended unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0) << "a child was left to reap";
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(leftovers(homes_), std::vector<std::string>{});
}

// Two golden programs repeat all the scenarios side by side; both pass every
// round and neither leaves a home behind.
TEST_F(StressTest, TwoProgramsRepeatingTheScenariosLeaveNoHome) {
  constexpr int kRepeat = 20;
  const proc::Command command{GOLDEN_KIV, {"--gtest_repeat=" + std::to_string(kRepeat), "--gtest_brief=1"}, {}};
  proc::RunOutput outputs[2];
  std::error_code errors[2];
  std::thread other([&] { errors[1] = proc::run_command(command, outputs[1]); });
  errors[0] = proc::run_command(command, outputs[0]);
  other.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].message();
    EXPECT_EQ(outputs[i].status, 0) << outputs[i].stdout_ << outputs[i].stderr_;
  }
  EXPECT_EQ(leftovers(homes_), std::vector<std::string>{});
}

}  // namespace
}  // namespace golden
