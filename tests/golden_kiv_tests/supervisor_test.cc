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
// output that has gone is a stop, which ends the program by SIGPIPE, and
// its lines then go to standard error; a reader of standard error that has
// gone is no stop, and what it would have been told is dropped. (Death
// tests: a stop ends the process.)
TEST(SupervisorDeathTest, LostReaderOfStandardOutputIsAStopAndStandardErrorsIsNot) {
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        Supervisor supervisor(10s, &sink);
        sink.set_reader(Output::kStderr, TestSink::Reader::kGone);
        supervisor.write(Output::kStderr, "dropped\n");
        if (supervisor.stopping()) std::_Exit(3);
        sink.set_reader(Output::kStderr, TestSink::Reader::kReads);
        sink.echo(Output::kStderr);
        sink.set_reader(Output::kStdout, TestSink::Reader::kGone);
        supervisor.write(Output::kStdout, "a notice\n");
        if (!supervisor.stopping()) std::_Exit(4);
        supervisor.end_by_stop();
      },
      testing::KilledBySignal(SIGPIPE), "golden_kiv: stopped by SIGPIPE while no run was under way");
}

// A stop's own lines never wait for a reader that does not read, and a
// stop is named by who sent it.
TEST(SupervisorDeathTest, StopNeverWaitsForAStalledReader) {
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        Supervisor supervisor(10s, &sink);
        sink.set_reader(TestSink::Reader::kStalled);
        (void)::kill(::getpid(), SIGTERM);
        if (!supervisor.stopping()) std::_Exit(3);
        supervisor.end_by_stop();
      },
      testing::KilledBySignal(SIGTERM), "");
}

// Every stop a terminal or a system sends is a stop, ends the program by
// that signal, and says so with the name of the program the supervisor
// speaks for and the sender's pid.
TEST(SupervisorDeathTest, EveryStopSignalIsAStopNamedWithItsSender) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_EXIT(
        {
          proc::watch_for_stop();
          TestSink sink;
          sink.echo(Output::kStdout);
          Supervisor supervisor(10s, &sink, proc::kDefaultCaptureLimit, "golden_kiv_bless");
          (void)::kill(::getpid(), sig);
          if (!supervisor.stopping()) std::_Exit(3);
          supervisor.end_by_stop();
        },
        testing::KilledBySignal(sig),
        "golden_kiv_bless: stopped by SIG[A-Z]+ from pid [0-9]+ while no run was under way");
  }
}

// A stop heard during a removal lets that removal go on, within the
// stop's time, to its end: the home is removed once, never by a second
// removal inside the first.
TEST(SupervisorDeathTest, StopDuringARemovalLetsItFinish) {
  ScratchDir scratch;
  const std::filesystem::path home = scratch.path() / "home";
  std::filesystem::create_directories(home);
  for (int i = 0; i < 3000; ++i) std::ofstream(home / std::to_string(i)) << "";
  EXPECT_EXIT(
      {
        proc::watch_for_stop();
        TestSink sink;
        sink.echo(Output::kStderr);
        // The first notice comes at once, before the first entry is gone.
        Supervisor supervisor(std::chrono::nanoseconds(1), &sink);
        Lease lease;
        supervisor.add_home(home);
        (void)::kill(::getpid(), SIGTERM);
        supervisor.remove_home(home, lease);
        if (std::filesystem::exists(home)) std::_Exit(3);
        if (!supervisor.stopping()) std::_Exit(4);
        supervisor.end_by_stop();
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
  Lease lease;
  supervisor.remove_home(home, lease);
  EXPECT_FALSE(std::filesystem::exists(home));
  const std::string notices = out.out();
  const std::regex notice("golden_kiv: removing the home " + home.string() +
                          " is taking long: [0-9.]+ s, [0-9]+ entries removed so far\n");
  EXPECT_TRUE(std::regex_search(notices, notice)) << notices;
}
#endif

}  // namespace
}  // namespace golden
