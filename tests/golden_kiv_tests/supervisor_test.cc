// The supervisor's own rules, apart from the runs it watches.
#include "supervisor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "os.h"
#include "scratch.h"
#include "test_sink.h"

#ifndef _WIN32
#include <unistd.h>
#endif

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
  // The program's own schedule: the first notice 10 s into a run.
  EXPECT_EQ(Supervisor().next_notice(0s), 10s);
  EXPECT_EQ(Supervisor().next_notice(10s), 30s);
  for (const auto& c : cases) {
    const Supervisor supervisor(c.first);
    EXPECT_EQ(supervisor.next_notice(c.elapsed), c.next)
        << std::chrono::duration<double>(c.first).count() << " s first, "
        << std::chrono::duration<double>(c.elapsed).count() << " s elapsed";
  }
}

#ifndef _WIN32
// The program's own output goes through its sink: a reader of standard
// output that has gone is a stop, which ends the program by SIGPIPE; one of
// standard error is not, and what it would have said is dropped. (Death
// tests: a stop ends the process.)
TEST(SupervisorDeathTest, LostReaderOfStandardOutputIsAStop) {
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        Supervisor supervisor(10s, &sink);
        sink.set_reader(TestSink::Reader::kGone);
        supervisor.write(Output::kStderr, "dropped\n");
        if (proc::stop_begun()) std::_Exit(3);
        supervisor.write(Output::kStdout, "a notice\n");
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

// A stop's own lines never wait for a reader that does not read.
TEST(SupervisorDeathTest, StopNeverWaitsForAStalledReader) {
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        Supervisor supervisor(10s, &sink);
        sink.set_reader(TestSink::Reader::kStalled);
        (void)::kill(::getpid(), SIGTERM);
        supervisor.checkpoint();
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// A home is listed before a stop that came meanwhile is carried out, so
// the stop removes it: a home made just as Ctrl-C came is not left behind.
TEST(SupervisorDeathTest, StopThatCameWhileAHomeWasMadeRemovesIt) {
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  std::filesystem::create_directories(home / "sub");
  std::ofstream(home / "sub" / "file") << "x";
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        Supervisor supervisor(10s, &sink);
        (void)::kill(::getpid(), SIGTERM);
        supervisor.add_home(home);
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(std::filesystem::exists(home));
}

// A home whose removal takes long is named as a long run is, with how many
// entries are gone so far, and the removal goes on to the end. (Windows
// removes a tree in one call, and tells of it only before.)
TEST(SupervisorTest, RemovalThatTakesLongIsNamed) {
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  std::filesystem::create_directories(home);
  for (int i = 0; i < 2000; ++i) std::ofstream(home / std::to_string(i)) << "";
  TestSink out;
  Supervisor supervisor(std::chrono::nanoseconds(1), &out);
  supervisor.add_home(home);
  supervisor.remove_home(home);
  EXPECT_FALSE(std::filesystem::exists(home));
  const std::string notices = out.out();
  const std::regex notice("golden_kiv: removing the home " + home.string() +
                          " is taking long: [0-9.]+ s, [0-9]+ entries removed so far\n");
  EXPECT_TRUE(std::regex_search(notices, notice)) << notices;
}
#endif

}  // namespace
}  // namespace golden
