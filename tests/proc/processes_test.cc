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

// Once the leader is gone, a member that started before the recorded
// leader shows that the id names some other group, left alone; one that
// started after it is ended.
TEST(ProcessesTest, AMemberOlderThanTheLeaderIsLeftAlone) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // A group of its own with one member that outlives the leader.
    if (::setpgid(0, 0) != 0) ::_exit(1);
    const pid_t member = ::fork();
    if (member == 0) {
      ::close(ready[1]);
      ::sleep(120);
      ::_exit(0);
    }
    ::_exit(member > 0 && ::write(ready[1], &member, sizeof member) == sizeof member ? 0 : 1);
  }
  ::close(ready[1]);
  pid_t member = 0;
  const bool told = ::read(ready[0], &member, sizeof member) == sizeof member;
  ::close(ready[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(leader, &wstatus, 0), leader);
  ASSERT_TRUE(told && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // The group id is the leader's pid: never ours, never 0.
  ASSERT_GT(leader, 1);
  ASSERT_NE(leader, ::getpgrp());
  const std::optional<ProcessInfo> info = process_info(member);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->pgid, leader);

  EXPECT_EQ(end_groups_of_dead_run({{leader, info->start_time + 1}}), std::vector<long>{});
  EXPECT_FALSE(process_gone(member));
  EXPECT_EQ(end_groups_of_dead_run({{leader, info->start_time}}), std::vector<long>{member});
  EXPECT_TRUE(wait_until_gone(member));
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
