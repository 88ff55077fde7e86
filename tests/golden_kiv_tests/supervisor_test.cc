// The supervisor's own rules, apart from the runs it watches.
#include "supervisor.h"

#include <gtest/gtest.h>

namespace golden {
namespace {

using namespace std::chrono_literals;

// A run still going is named at the first notice, then at three and six
// times it, then at each doubling.
TEST(SupervisorTest, NoticesComeAtTheFirstThenThreeSixTimesThenDoubling) {
  const struct {
    Duration first, elapsed, next;
  } cases[] = {
      {10s, 0s, 10s},   {10s, 9s, 10s},    {10s, 10s, 30s},     {10s, 29s, 30s},    {10s, 30s, 60s},
      {10s, 60s, 120s}, {10s, 121s, 240s}, {10s, 1000s, 1920s}, {100ms, 0s, 100ms}, {100ms, 100ms, 300ms},
  };
  for (const auto& c : cases) {
    const Supervisor supervisor(c.first);
    EXPECT_EQ(supervisor.next_notice(c.elapsed), c.next)
        << std::chrono::duration<double>(c.first).count() << " s first, "
        << std::chrono::duration<double>(c.elapsed).count() << " s elapsed";
  }
}

}  // namespace
}  // namespace golden
