// The one owner of what is in flight while scenarios run: the runs under
// way, the homes that exist, when a long run is named and where such notices
// go. The notices (notices.cc) and a stop from outside (stop.cc) read this
// object and nothing else. The program makes one for its whole life; tests
// make their own, with a quick schedule and an output of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os.h"
#include "proc/runner.h"
#include "proc/stop.h"

namespace golden {

using Duration = std::chrono::steady_clock::duration;

// One run of the tool that is under way, named in notices and stops.
struct RunInFlight {
  std::string scenario;  // the test name
  std::string label;     // "the main run", "the step before"
  std::string command;   // as a shell line, without the environment
  proc::Child* child = nullptr;
};

class Supervisor {
 public:
  // Notices come `first_notice` after a run's start, then at 3, 6, 12, 24
  // ... times that (10 s: 10 s, 30 s, 60 s, 120 s). They and a stop's lines
  // go to `out`, or, when it is null, to the program's standard output.
  // Each run keeps at most `capture_limit` bytes of each stream.
  explicit Supervisor(Duration first_notice = std::chrono::seconds(10), std::ostream* out = nullptr,
                      size_t capture_limit = proc::kDefaultCaptureLimit);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // For the program, before work that a stop must not wait for (a report
  // being made, a write that a stalled reader can block): from then on a
  // thread of its own waits for a stop, Ctrl-Z or the loss of the output's
  // reader, and carries it out whatever the other threads do. Once is
  // enough; later calls do nothing. Not earlier than needed: a second
  // thread makes every start of a child dearer (each thread's CPU must be
  // told of changes to the program's memory), and while a run waits for
  // its child, from_outside() does the same work. The Supervisor must then
  // live until the program ends.
  void watch_from_outside();

  // For a wait for a child that returned kStopped: carries out what came
  // from outside (a stop, which does not return; Ctrl-Z; a lost reader).
  void from_outside();

  // Starts `command` as `run.child` and lists the run as in flight, both
  // under one lock, so a stop sees every child that has started. Once a
  // stop has begun, no child starts: the calling thread waits for the end.
  std::error_code start(const proc::Command& command, const RunInFlight& run);
  // The run, started by start(), is no longer in flight; call it before its
  // child goes.
  void finished(const RunInFlight& run);

  // The homes that exist, so that a stop can remove them. add_home() waits
  // for the end once a stop has begun. remove_home() removes the home and
  // then its liveness marker; what cannot be removed is said on standard
  // error, and the marker stays, so the next run tries again.
  void add_home(const std::filesystem::path& home);
  void remove_home(const std::filesystem::path& home);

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

  // A stop from outside (stop.cc): says what each run in flight was doing,
  // ends every child with all it started, removes every home, and ends the
  // program as the stop would have. Decided once: the first thread to come
  // carries it out, and any other waits here for the end.
  [[noreturn]] void stop();
  // Carries out a stop that came while no run was waiting for its child.
  // Call it before the program ends normally.
  void stop_if_asked();
  // Ctrl-Z: stops every run in flight (its whole process group) with the
  // program, and lets them go on when the program is continued.
  void suspend();

 private:
  // Prints `text` where notices go. A lost reader is a stop.
  void say(const std::string& text);
  // Carries out one event from outside.
  void act_on(proc::Event event);
  // Waits for the end of the program, which a stop on another thread brings.
  [[noreturn]] void wait_for_the_end(std::unique_lock<std::mutex>& lock);
  // Removes `home` and its marker; "" or what could not be removed, which
  // the marker then notes. `progress` may end the removal early.
  static std::string remove_home_now(const std::filesystem::path& home, const RemovalProgress& progress = {});
  // For the removal of `home` by remove_home(): names it when it takes long,
  // as a long run is named, and ends it at once when a stop has come.
  RemovalProgress removal_progress(const std::filesystem::path& home);

  const Duration first_notice_;
  std::ostream* const out_;
  const size_t capture_limit_;
  std::mutex mutex_;
  std::condition_variable never_;
  std::vector<const RunInFlight*> runs_;
  std::set<std::filesystem::path> homes_;
  bool stopping_ = false;
  std::timed_mutex print_mutex_;
  std::once_flag watching_;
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
