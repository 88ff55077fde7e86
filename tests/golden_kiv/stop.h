// What the program says about runs that take long or are stopped from
// outside, and how a stop ends it: every run in flight is named with the
// last lines it wrote, every child is ended with all it started, every home
// is removed, and the program ends as the stop's signal would end it.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "proc/runner.h"

namespace golden {

// One run of the tool that is under way, named in notices and stops.
struct RunInFlight {
  std::string scenario;  // the test name
  std::string label;     // "the main run", "the step before"
  std::string command;   // as a shell line, without the environment
  const proc::Child* child;
};

// Keeps `run` on the list of runs in flight for its scope. The child must
// have started and must outlive this.
class InFlight {
 public:
  explicit InFlight(const RunInFlight& run);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  const RunInFlight& run_;
};

// Carries out a stop from outside: says what each run in flight was doing,
// ends every child, removes every home and ends the program by the stop's
// signal. Whichever thread comes first does it; any other waits for the end.
[[noreturn]] void stop_now();

// Carries out a stop that came while no child was running. Call it before
// the program ends normally.
void stop_if_asked();

// Prints the notice for `run`, which has not ended `elapsed` after its
// start: what it is and the last lines it wrote, or, when the child itself
// has ended, which processes still hold its output open.
void notice_long_run(const RunInFlight& run, std::chrono::steady_clock::duration elapsed);

// When a run still going is named, counted from its start: 10 s, 30 s,
// 60 s, then at each doubling.
std::chrono::steady_clock::duration next_notice(std::chrono::steady_clock::duration elapsed);

// Where notices and the lines of a stop go (standard output by default).
std::ostream& progress_output();

// For the program's own tests: the notices come at `first` and the same
// multiples of it instead of 10 s, and go to `out` (nullptr: back to
// standard output).
void set_notices_for_tests(std::chrono::steady_clock::duration first, std::ostream* out);

}  // namespace golden
