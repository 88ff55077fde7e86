#include "proc/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proc/runner.h"

namespace proc {
namespace {

#ifndef _WIN32
// A process a run started, however deep, descends from this one; this
// process, its parent and one that is gone do not.
TEST(ProcessesTest, TellsWhatDescendsFromThisProcess) {
  Child child;
  Command command;
  command.program = RUNNER_HELPER;
  command.args = {"sleep", "120"};
  ASSERT_FALSE(child.start(command));
  EXPECT_TRUE(descends_from_this_process(child.pid()));
  EXPECT_FALSE(descends_from_this_process(::getpid()));
  EXPECT_FALSE(descends_from_this_process(::getppid()));
  EXPECT_FALSE(descends_from_this_process(1));
  child.end();
  ASSERT_EQ(child.wait_until(), Child::State::kEnded);
  EXPECT_FALSE(descends_from_this_process(child.pid()));
}
#endif

}  // namespace
}  // namespace proc
