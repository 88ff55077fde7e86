// The one owner of what is in flight while scenarios run: the runs under
// way, the homes that exist, when a long run is named, the program's own
// output, and a stop: whether one is under way, which, and what it is to
// say. What comes from outside is heard wherever the program waits (a
// run's wait, a write of its own output, a removal between entries, the
// sweep, bless's wait for an answer): Ctrl-Z is carried out there and
// returns; a stop only begins there. Every wait then returns "stopped" to
// its caller, the scenario throws Stopped, and destructors end its
// processes and remove its home as the stack unwinds; the top (the test
// body, bless) catches it once and calls end_by_stop(), which ends the
// program. Nothing below the top carries a stop out. The program makes one
// for its whole life; tests make their own, with a quick schedule and a
// sink of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os.h"
#include "proc/output.h"
#include "proc/runner.h"
#include "proc/stop.h"

namespace golden {

using Duration = std::chrono::steady_clock::duration;
using proc::Output;

// One run of the tool that is under way, named in notices and stops.
struct RunInFlight {
  std::string scenario;  // the test name
  std::string label;     // "the main run", "the step before"
  std::string command;   // as a shell line, without the environment
  proc::Child* child = nullptr;
};

// Thrown by a step of a scenario that heard a stop: it unwinds the
// scenario, whose destructors end its processes and remove its home. Not a
// Failure: a stopped scenario has no verdict. The test body and bless catch
// it, once, and call Supervisor::end_by_stop().
struct Stopped {};

// Where the program's own output goes: notices, a stop's lines, bless's
// report, and the C library's standard streams (see route_standard_streams
// in os.h). The program's sink is its standard output and standard error;
// a test puts its own. A sink only moves bytes: the Supervisor decides
// what a slow or lost reader means.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes `bytes` to `output`, adding to `written` what went out. Fails
  // with timed_out when `deadline` passed first, broken_pipe when the reader
  // has gone, and interrupted when `hear_events` holds and an event came from
  // outside (see proc::write_output).
  virtual std::error_code write(Output output, std::string_view bytes, proc::Clock::time_point deadline,
                                bool hear_events, size_t& written) = 0;
};

// The program's standard output and standard error.
class StandardStreams final : public OutputSink {
 public:
  std::error_code write(Output output, std::string_view bytes, proc::Clock::time_point deadline, bool hear_events,
                        size_t& written) override {
    return proc::write_output(output, bytes, deadline, hear_events, written);
  }
};

class Supervisor {
 public:
  // Notices come `first_notice` after a run's start, then at 3, 6, 12, 24
  // ... times that (10 s: 10 s, 30 s, 60 s, 120 s). The program's own
  // output goes to `sink` (the program's standard streams when it is null).
  // Each run keeps at most `capture_limit` bytes of each stream: the one
  // place the golden program sets it. `program` begins every line the
  // supervisor says ("golden_kiv", "golden_kiv_bless").
  explicit Supervisor(Duration first_notice = std::chrono::seconds(10), OutputSink* sink = nullptr,
                      size_t capture_limit = proc::kDefaultCaptureLimit, std::string program = "golden_kiv");
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Writes the program's own output. While it waits for a slow reader it
  // hears what comes from outside. A reader of standard output that has
  // gone begins a stop (standard error's is dropped). Once a stop is under
  // way every write gets what is left of the stop's time, then is dropped.
  // It always returns.
  void write(Output output, std::string_view bytes);

  // Hears what came from outside, if anything: carries out a Ctrl-Z (it
  // returns once the program is continued) and begins a stop. Whether a
  // stop is under way; its caller then unwinds (a scenario throws Stopped).
  bool stopping();
  // A stop that a wait or a read heard the program's own standard output
  // lose its reader by; the same as one heard by stopping().
  void lost_reader();

  // Ends the program as the stop under way would: waits, within the stop's
  // bound, for every run to end and every home to go (the other threads
  // unwind as this one did), says what the stop interrupted and what it
  // left, then ends by the stop's signal. For the top of the program, once
  // Stopped has unwound what it held. Only the first caller goes on; any
  // other waits for the end.
  [[noreturn]] void end_by_stop();
  // For the end of main and between its steps: ends the program when a
  // stop came while nothing looked.
  void end_if_stopped() {
    if (stopping()) end_by_stop();
  }

  // Starts `command` as `run.child` and lists the run as in flight, both
  // under one lock, so a stop sees every child that has started. Once a
  // stop is under way no child starts: interrupted.
  std::error_code start(const proc::Command& command, const RunInFlight& run);
  // The run, started by start(), is no longer in flight; call it before its
  // child goes.
  void finished(const RunInFlight& run);

  // The homes that exist, so that a stop waits for their removal and names
  // what is left of them. remove_home() removes the home and then its
  // liveness marker; what cannot be removed is said on standard error and
  // noted in the marker through `lease`, and the marker stays, so the next
  // run tries again. Once a stop is under way a removal goes on until the
  // stop's time for removals is up.
  void add_home(const std::filesystem::path& home);
  void remove_home(const std::filesystem::path& home, Lease& lease);
  // Removes the homes of runs killed outright (a CTest timeout), which are
  // left to the next run. Stops early, leaving the rest, once a stop is
  // under way. What to say about them.
  std::vector<std::string> sweep_dead_runs();

  // Notices (notices.cc). When a run that is still going is next named,
  // counted from its start.
  Duration next_notice(Duration elapsed) const;
  // Names `run`, which has not ended `elapsed` after its start: what it is
  // and the last lines it wrote, or, when the tool is stopped or has ended
  // while what it left is ended, that.
  void notice_long_run(const RunInFlight& run, Duration elapsed);
  // Says that `count` processes were left running when the run's tool
  // ended, and were ended. Not a failure.
  void notice_leftovers(const RunInFlight& run, size_t count);

  const std::string& program() const { return program_; }

 private:
  // A stop under way: what brought it, when its time is up, and the lines
  // that say what it interrupted, made when it began.
  struct StopUnderWay {
    proc::Stop stop;
    proc::Clock::time_point removal_deadline;  // homes: what is left then stays, with its marker
    proc::Clock::time_point deadline;          // everything the program still says
    std::string lines;
  };

  // Begins `stop` unless one is under way: says what each run in flight
  // was doing, ends every run's processes at once, and wakes every wait.
  void begin_stop(const proc::Stop& stop);
  // Ctrl-Z: stops every run in flight (its whole process tree) with the
  // program, and lets them go on when the program is continued.
  void suspend();
  // What a stop says of who sent it: "SIGTERM", or "SIGTERM from pid 12,
  // one of the tool's processes (golden_setup, the main run)". Under mutex_.
  std::string stop_cause_text(const proc::Stop& stop) const;
  // The stop's deadline for writes; nothing while no stop is under way.
  std::optional<proc::Clock::time_point> write_deadline();
  // For the removal of `home` by remove_home(): names it when it takes long,
  // as a long run is named, and ends it once a stop's time for removals is
  // up.
  RemovalProgress removal_progress(const std::filesystem::path& home);

  const Duration first_notice_;
  StandardStreams standard_streams_;
  OutputSink* const sink_;
  const size_t capture_limit_;
  const std::string program_;
  // Over everything below; never held while writing.
  std::mutex mutex_;
  std::condition_variable changed_;  // a run ended or a home went
  std::vector<const RunInFlight*> runs_;
  std::set<std::filesystem::path> homes_;
  std::optional<StopUnderWay> stop_;
  bool ending_ = false;  // end_by_stop() has a caller
  // One writer at a time, so lines from two threads never interleave. A
  // writer holds it no longer than the stop's deadline once a stop begins:
  // its wait hears the stop and goes on with that deadline.
  std::mutex write_mutex_;
  // Whether what went to each stream last ended its line (a prompt does
  // not): a stop's lines begin on a line of their own. Under write_mutex_.
  bool line_ended_[2] = {true, true};
};

// An output stream that writes through a Supervisor (golden_kiv_bless's
// report), buffered until a line ends.
class SupervisedStream : public std::ostream {
 public:
  SupervisedStream(Supervisor& supervisor, Output output) : std::ostream(&buffer_), buffer_(supervisor, output) {}
  ~SupervisedStream() override { flush(); }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(Supervisor& supervisor, Output output) : supervisor_(supervisor), output_(output) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    Supervisor& supervisor_;
    Output output_;
    std::string pending_;
  };
  Buffer buffer_;
};

// For notices and stops: a duration as "4.2 s" or "30 s", and the last
// lines a child has written to each stream so far.
std::string seconds_text(Duration d);
std::string streams_so_far(const proc::Child& child);

// Keeps a run listed as in flight for its scope (see Supervisor::start).
class Flight {
 public:
  Flight(Supervisor& supervisor, RunInFlight run) : supervisor_(supervisor), run_(std::move(run)) {}
  ~Flight() {
    if (started_) supervisor_.finished(run_);
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  std::error_code start(const proc::Command& command) {
    std::error_code ec = supervisor_.start(command, run_);
    started_ = !ec;
    return ec;
  }
  const RunInFlight& run() const { return run_; }

 private:
  Supervisor& supervisor_;
  RunInFlight run_;
  bool started_ = false;
};

}  // namespace golden
