// What a dead run's marker is taken to say, and which processes are ended
// for it: only those the system shows to be that run's.
#include "dead_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "proc/processes.h"
#include "proc/runner.h"
#include "test_support.h"

namespace golden {
namespace {

// A marker line is taken only as golden_kiv writes it; anything else is
// counted as ignored, and the piece of a line where the read stopped is
// neither.
TEST(DeadRunsTest, MarkerLinesAreTakenOnlyAsWritten) {
  const struct {
    std::string_view text;
    bool cut;
    std::map<long, uint64_t> groups;
    bool not_removed;
    size_t ignored;
  } cases[] = {
      {"123 456\n77 8\n", false, {{123, 456}, {77, 8}}, false, 0},
      {"123 456\nnot removed", false, {{123, 456}}, true, 0},
      {"not removed please\nnot\n", false, {}, false, 2},
      {"1 5\n0 5\n-3 5\n12 x\n12 3 4\n 12 3\n12  3\n\n99999999999999999999 1\n", false, {}, false, 9},
      {"123 456\n124 45", true, {{123, 456}}, false, 0},
      {"123 456\n124 45", false, {{123, 456}, {124, 45}}, false, 0},
  };
  for (const auto& c : cases) {
    const MarkerRecord record = parse_marker(c.text, c.cut);
    EXPECT_EQ(record.groups, c.groups) << c.text;
    EXPECT_EQ(record.not_removed, c.not_removed) << c.text;
    EXPECT_EQ(record.ignored, c.ignored) << c.text;
    EXPECT_EQ(record.cut, c.cut) << c.text;
  }
}

constexpr char kHome[] = "/tmp/golden_kiv-DeadRunsTest";

// A process that sleeps in a group of its own, started with `home` as HOME;
// returns once its environment can be read.
proc::ProcessInfo start_sleeper(proc::Child& child, const std::string& home) {
  proc::Command command;
  command.program = RUNNER_HELPER;
  command.args = {"sleep", "120"};
  command.env = {{"HOME", home}};
  EXPECT_FALSE(child.start(command));
  for (int i = 0; i < 500 && !proc::started_env_value(child.pid(), "HOME"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return proc::process_info(child.pid()).value_or(proc::ProcessInfo{});
}

// Of the processes in the recorded groups, only one started after the run
// began with the run's home as HOME is ended: one with another HOME, as a
// line the tool wrote names, or one older than the run, lives; one in no
// recorded group is not looked at.
TEST(DeadRunsTest, EndsOnlyProcessesShownToBeTheRuns) {
  proc::Child before, runs, other_home, unrecorded;
  const proc::ProcessInfo before_info = start_sleeper(before, kHome);
  // Start times are counted in ticks of 10 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const proc::ProcessInfo runs_info = start_sleeper(runs, kHome);
  const proc::ProcessInfo other_info = start_sleeper(other_home, "/tmp");
  (void)start_sleeper(unrecorded, kHome);
  for (const proc::ProcessInfo& info : {before_info, runs_info, other_info}) {
    // Each leads a group of its own: never ours, never 0.
    ASSERT_GT(info.pgid, 1);
    ASSERT_NE(info.pgid, static_cast<long>(::getpgrp()));
  }
  ASSERT_LT(before_info.start_time, runs_info.start_time);
  MarkerRecord record;
  for (const proc::ProcessInfo& info : {before_info, runs_info, other_info}) record.groups[info.pgid] = info.start_time;

  const Ending ending = end_processes_of_dead_run(record, {kHome, runs_info.start_time});
  EXPECT_EQ(ending.ended, std::vector<long>{runs_info.pid});
  std::vector<long> spared = {before_info.pid, other_info.pid};
  std::sort(spared.begin(), spared.end());
  EXPECT_EQ(ending.spared, spared);
  EXPECT_TRUE(proc::wait_until_gone(runs_info.pid));
  for (const proc::Child* alive : {&before, &other_home, &unrecorded}) EXPECT_FALSE(proc::process_gone(alive->pid()));
}

// Another user's process is never touched, even one that has the run's
// home as HOME, in a recorded group, started after the run. Needs root, to
// start a process as another user.
TEST(DeadRunsTest, AnotherUsersProcessIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setpgid(0, 0) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const std::string home = std::string("HOME=") + kHome;
    // The system's sleep: the other user may not reach into the build tree.
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
    char* const envp[] = {const_cast<char*>(home.c_str()), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  std::optional<proc::ProcessInfo> info;
  // Until the exec, the child shows this process's own environment.
  for (int i = 0; i < 500 && !(info && info->uid == 65534 && proc::started_env_value(other, "HOME") == kHome); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    info = proc::process_info(other);
  }
  ASSERT_TRUE(info && info->uid == 65534) << "the other user's process never started";
  const Ending ending = end_processes_of_dead_run({{{info->pgid, info->start_time}}}, {kHome, 0});
  EXPECT_EQ(ending.ended, std::vector<long>{});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(proc::process_gone(other)) << "another user's process was ended";
  (void)::kill(other, SIGKILL);
  (void)::waitpid(other, nullptr, 0);
}

// A group id handed out again is left alone whole: a leader with another
// start time than recorded, or, once the leader is gone, a member older
// than the recorded leader. With the recorded start time it is ended.
TEST(DeadRunsTest, AGroupWhoseIdWasHandedOutAgainIsLeftAlone) {
  proc::Child leader;
  const proc::ProcessInfo info = start_sleeper(leader, kHome);
  ASSERT_GT(info.pgid, 1);
  ASSERT_NE(info.pgid, static_cast<long>(::getpgrp()));
  for (const uint64_t recorded : {info.start_time + 1, info.start_time - 1}) {
    const Ending ending = end_processes_of_dead_run({{{info.pgid, recorded}}}, {kHome, 0});
    EXPECT_EQ(ending.ended, std::vector<long>{});
    EXPECT_EQ(ending.spared, std::vector<long>{info.pid});
  }
  EXPECT_EQ(end_processes_of_dead_run({{{info.pgid, info.start_time}}}, {kHome, 0}).ended, std::vector<long>{info.pid});
  EXPECT_TRUE(proc::wait_until_gone(info.pid));

  // A leader starts a member in a group of their own and ends. Not through
  // the runner, which ends what its child leaves in its group.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t group = ::fork();
  ASSERT_GE(group, 0);
  if (group == 0) {
    if (::setpgid(0, 0) != 0) ::_exit(1);
    const pid_t member = ::fork();
    if (member == 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      const std::string home = std::string("HOME=") + kHome;
      char* const argv[] = {const_cast<char*>(RUNNER_HELPER), const_cast<char*>("sleep"), const_cast<char*>("120"),
                            nullptr};
      char* const envp[] = {const_cast<char*>(home.c_str()), nullptr};
      ::execve(RUNNER_HELPER, argv, envp);
      ::_exit(127);
    }
    ::_exit(member > 0 && ::write(ready[1], &member, sizeof member) == sizeof member ? 0 : 1);
  }
  ::close(ready[1]);
  pid_t member = 0;
  const bool told = ::read(ready[0], &member, sizeof member) == sizeof member;
  ::close(ready[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(group, &wstatus, 0), group);
  ASSERT_TRUE(told && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // The group id is the leader's pid: never ours, never 0.
  ASSERT_GT(group, 1);
  ASSERT_NE(group, ::getpgrp());
  // Until the exec, the member shows this process's own environment, HOME
  // included: the sweep would rightly spare it.
  for (int i = 0; i < 500 && proc::started_env_value(member, "HOME") != kHome; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::optional<proc::ProcessInfo> member_info = proc::process_info(member);
  ASSERT_TRUE(member_info);
  ASSERT_EQ(member_info->pgid, group);
  EXPECT_EQ(end_processes_of_dead_run({{{group, member_info->start_time + 1}}}, {kHome, 0}).ended, std::vector<long>{});
  EXPECT_FALSE(proc::process_gone(member));
  // The leader started no later than its member.
  EXPECT_EQ(end_processes_of_dead_run({{{group, member_info->start_time}}}, {kHome, 0}).ended,
            std::vector<long>{member});
  EXPECT_TRUE(proc::wait_until_gone(member));
}

}  // namespace
}  // namespace golden
