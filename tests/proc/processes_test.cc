#include "proc/processes.h"

#include <gtest/gtest.h>

#include "proc/runner.h"
#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace proc {
namespace {

#ifndef _WIN32
// A dead run's groups are ended only when the recorded leader's start time
// still names them: with another one, the id names a newer group, which
// is left alone.
TEST(ProcessesTest, EndsOnlyTheRecordedGroup) {
  Child child;
  Command command;
  command.program = RUNNER_HELPER;
  command.args = {"sleep", "120"};
  ASSERT_FALSE(child.start(command));
  const long pgid = child.pid();
  // The child leads a group of its own: never ours, never 0.
  ASSERT_GT(pgid, 1);
  ASSERT_NE(pgid, static_cast<long>(::getpgrp()));
  const std::optional<ProcessInfo> info = process_info(pgid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, pgid);
  EXPECT_EQ(info->pgid, pgid);
  EXPECT_EQ(info->uid, ::geteuid());

  EXPECT_EQ(end_groups_of_dead_run({{pgid, info->start_time + 1}}), std::vector<long>{});
  EXPECT_EQ(end_groups_of_dead_run({{pgid, info->start_time - 1}}), std::vector<long>{});
  EXPECT_FALSE(process_gone(pgid));
  EXPECT_EQ(end_groups_of_dead_run({{pgid, info->start_time}}), std::vector<long>{pgid});
  ASSERT_EQ(child.wait_until(), Child::State::kEnded);
  EXPECT_EQ(child.output().status.value_text(), "-1 (killed by signal 9, SIGKILL)");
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
