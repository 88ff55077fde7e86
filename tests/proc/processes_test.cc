#include "proc/processes.h"

#include <gtest/gtest.h>

#include "proc/runner.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace proc {
namespace {

#ifndef _WIN32
// A process is signalled only while it is the one described: another
// start time, group or owner means its id now names another process,
// which is left alone.
TEST(ProcessesTest, KillsOnlyTheSameProcess) {
  Child child;
  Command command;
  command.program = RUNNER_HELPER;
  command.args = {"sleep", "120"};
  ASSERT_FALSE(child.start(command));
  const std::optional<ProcessInfo> info = process_info(child.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(info->pgid, child.pid());  // it leads a group of its own
  EXPECT_EQ(info->uid, ::geteuid());
  for (const auto& other : {ProcessInfo{info->pid, info->pgid, info->start_time + 1, info->uid},
                            ProcessInfo{info->pid, info->pgid, info->start_time - 1, info->uid},
                            ProcessInfo{info->pid, info->pgid + 1, info->start_time, info->uid},
                            ProcessInfo{info->pid, info->pgid, info->start_time, info->uid + 1}}) {
    EXPECT_FALSE(kill_if_same(other)) << other.pgid << " " << other.start_time << " " << other.uid;
  }
  EXPECT_FALSE(process_gone(child.pid()));
  EXPECT_TRUE(kill_if_same(*info));
  ASSERT_EQ(child.wait_until(), Child::State::kEnded);
  EXPECT_EQ(child.output().status.value_text(), "-1 (killed by signal 9, SIGKILL)");
}

// A process's environment is read as it started: a name is matched whole,
// and one it lacks gives nothing.
TEST(ProcessesTest, ReadsTheEnvironmentAProcessStartedWith) {
  Child child;
  Command command;
  command.program = RUNNER_HELPER;
  command.args = {"sleep", "120"};
  command.env = {{"PROC_TEST_HOME", "/tmp/a home=with\tall"}, {"PROC_TEST_HOME_2", "other"}};
  ASSERT_FALSE(child.start(command));
  // The start returns while the new program is still being set up.
  for (int i = 0; i < 500 && !started_env_value(child.pid(), "PROC_TEST_HOME"); ++i) ::usleep(10000);
  EXPECT_EQ(started_env_value(child.pid(), "PROC_TEST_HOME"), "/tmp/a home=with\tall");
  EXPECT_EQ(started_env_value(child.pid(), "PROC_TEST_HOME_2"), "other");
  EXPECT_EQ(started_env_value(child.pid(), "PROC_TEST_HOM"), std::nullopt);
  EXPECT_EQ(started_env_value(child.pid(), "PROC_TEST_NONE"), std::nullopt);
  child.end();
}

// The list of every process holds this one, as process_info() reads it.
TEST(ProcessesTest, AllProcessesHoldsThisOne) {
  const std::optional<ProcessInfo> self = process_info(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pgid, static_cast<long>(::getpgrp()));
  bool found = false;
  for (const ProcessInfo& info : all_processes()) {
    found = found || (info.pid == self->pid && info.start_time == self->start_time && info.pgid == self->pgid);
  }
  EXPECT_TRUE(found);
}
#endif

}  // namespace
}  // namespace proc
