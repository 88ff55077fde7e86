// The one owner of what is in flight while scenarios run: the runs under
// way, the homes that exist, when a long run is named, and the program's own
// output. Everything that comes from outside (a stop, Ctrl-Z, the loss of
// the output's reader) is carried out here, by the thread that hears it:
// a run's wait, a write of the program's own output, or a checkpoint in long
// work. The notices (notices.cc) and a stop (stop.cc) read this object and
// nothing else. The program makes one for its whole life; tests make their
// own, with a quick schedule and a sink of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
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
  // place the golden program sets it.
  explicit Supervisor(Duration first_notice = std::chrono::seconds(10), OutputSink* sink = nullptr,
                      size_t capture_limit = proc::kDefaultCaptureLimit);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Writes the program's own output. While it waits for a slow reader it
  // carries out what comes from outside; a reader of standard output that
  // has gone is a stop (standard error's is dropped). Once a stop is under
  // way every write gets what is left of the stop's half second, then is
  // dropped.
  void write(Output output, std::string_view bytes);

  // Carries out what came from outside, if anything: a stop (which does not
  // return), Ctrl-Z. For a wait for a child that returned kStopped, and for
  // long work between waits. Once a stop is under way on another thread,
  // it waits for the end of the program, which that stop brings.
  void checkpoint();

  // Starts `command` as `run.child` and lists the run as in flight, both
  // under one lock, so a stop sees every child that has started. Once a
  // stop has begun, no child starts: the calling thread waits for the end.
  std::error_code start(const proc::Command& command, const RunInFlight& run);
  // The run, started by start(), is no longer in flight; call it before its
  // child goes.
  void finished(const RunInFlight& run);

  // The homes that exist, so that a stop can remove them. add_home() lists
  // the home before it carries out a stop that came, so that the stop
  // removes it too; once a stop has begun it waits for the end, the home
  // removed first if that stop is past its homes. remove_home() removes the home and
  // then its liveness marker; what cannot be removed is said on standard
  // error, and the marker stays, so the next run tries again; `marker`
  // (the home's Lease's, which must outlive the listing) notes it there.
  void add_home(const std::filesystem::path& home, HeldMarker marker = {});
  void remove_home(const std::filesystem::path& home);
  // Removes the homes of runs killed outright (a CTest timeout), which are
  // left to the next run; a stop that comes meanwhile is carried out at
  // once. What to say about them.
  std::vector<std::string> sweep_dead_runs();

  // Notices (notices.cc). When a run that is still going is next named,
  // counted from its start.
  Duration next_notice(Duration elapsed) const;
  // Names `run`, which has not ended `elapsed` after its start: what it is
  // and the last lines it wrote, or, when the child itself has ended, which
  // processes still hold its output open.
  void notice_long_run(const RunInFlight& run, Duration elapsed);
  // Says that `count` processes were left in the run's process group when
  // it ended, and were ended. Not a failure.
  void notice_leftovers(const RunInFlight& run, size_t count);

  // Carries out a stop that came while nothing heard it. Call it before the
  // program ends normally.
  void stop_if_asked() { checkpoint(); }

 private:
  // Carries out one event from outside.
  void act_on(const proc::Event& event);
  // A stop (stop.cc): says what each run in flight was doing, ends every
  // child with all it started, removes every home, and ends the program as
  // the stop would have. Only the thread that took the stop comes here.
  [[noreturn]] void stop(const proc::Stop& stop);
  // Ctrl-Z: stops every run in flight (its whole process group) with the
  // program, and lets them go on when the program is continued.
  void suspend();
  // Takes the lock over the runs and homes. Once a stop has begun it never
  // returns: it waits for the end of the program, which that stop brings.
  std::unique_lock<std::mutex> lock_unless_stopping();
  // Removes `home` and its marker; "" or what could not be removed, which
  // the marker then notes. `progress` may end the removal early.
  static std::string remove_home_now(const std::filesystem::path& home, HeldMarker marker,
                                     const RemovalProgress& progress = {});
  // For the removal of `home` by remove_home(): names it when it takes long,
  // as a long run is named, and ends it at once when a stop has come.
  RemovalProgress removal_progress(const std::filesystem::path& home);

  const Duration first_notice_;
  StandardStreams standard_streams_;
  OutputSink* const sink_;
  const size_t capture_limit_;
  std::mutex mutex_;
  std::condition_variable never_;
  std::vector<const RunInFlight*> runs_;
  std::map<std::filesystem::path, HeldMarker> homes_;
  // Set by a stop once it has removed `homes_`: a home added later is the
  // adder's to remove.
  bool homes_gone_ = false;
  // Set once a stop is under way: its lines and what is written meanwhile
  // get until then.
  std::atomic<proc::Clock::rep> stop_deadline_{0};
  // One writer at a time, so lines from two threads never interleave.
  std::mutex write_mutex_;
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
