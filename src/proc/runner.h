// Runs a child process and captures what it writes, one step at a time, so
// that the caller can speak up about a child that runs long and hear of a
// stop from outside without the runner calling back up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace proc {

// A program to start: no shell is involved unless the program is one.
struct Command {
  std::string program;  // searched for on PATH when it holds no separator
  std::vector<std::string> args;
  // Set on top of the inherited environment, in this order; a name that is
  // already there gets the new value.
  std::vector<std::pair<std::string, std::string>> env;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// The signal that ended a child which did not exit on its own.
struct Signal {
  int number = 0;
  bool core_dumped = false;
};

// What a child leaves behind. The streams are named with a trailing
// underscore because the C library may define stdout and stderr as macros.
struct RunOutput {
  int32_t status = -1;           // the exit code; -1 when the child has none
  std::optional<Signal> signal;  // set exactly when the child has no exit code
  std::string stdout_;           // every byte written to standard output
  std::string stderr_;           // every byte written to standard error
};

// How the child ended, for a person: "3", or "-1 (killed by signal 11,
// SIGSEGV, core dumped)".
std::string describe_status(const RunOutput& output);

using Clock = std::chrono::steady_clock;

enum class Stream { kStdout, kStderr };

// One child: started with its standard input on a pipe that is never written
// to (closed at once, so it reads end of input), both output pipes drained
// concurrently, then waited for. Nothing times it out: wait_until() returns
// at the caller's deadline with the child still running, and the caller
// decides what to do. Children on other threads are independent.
class Child {
 public:
  // Where wait_until() left off.
  enum class State {
    kEnded,    // the child has ended and both streams are closed (or failed(): see error())
    kRunning,  // the deadline came first
    kStopped,  // a stop from outside is pending (see stop.h); the child runs on
  };

  Child();
  // A child still running is ended, with everything it started, and waited for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `command`. An error means nothing was started (a missing program,
  // one that is not executable, no pipes to be had).
  std::error_code start(const Command& command);

  // Drains both streams and waits for the end, until `deadline` or, when
  // `watch_stop` holds, a stop from outside.
  State wait_until(Clock::time_point deadline = Clock::time_point::max(), bool watch_stop = true);

  // Set once wait_until() returned kEnded when capturing or waiting failed
  // after the start; output() then holds what was captured up to then.
  std::error_code error() const;

  // Everything the child wrote and how it ended; complete once
  // wait_until() returned kEnded. Moved out by the caller.
  RunOutput& output();

  // While it runs (or afterwards): its process id, when it started, how many
  // bytes it wrote to `stream` and the last `max_bytes` of them. Safe to call
  // from another thread while the owner waits.
  long pid() const;
  Clock::time_point started_at() const;
  size_t bytes_written(Stream stream) const;
  std::string tail(Stream stream, size_t max_bytes) const;

  // When the child itself has ended while its streams are still open (held
  // by a process it started): how it ended. Nothing while it runs.
  std::optional<RunOutput> ended_early() const;

  // The processes, other than this one, that hold the write end of either
  // stream open (Linux: found through /proc; elsewhere nothing is known).
  std::vector<long> stream_holders() const;

 private:
  struct State_;
  std::unique_ptr<State_> state_;
};

// Runs `command` to its end without a deadline: for programs and tests that
// neither speak up about long runs nor take stops. Returns an error when the
// child could not be started, or failed while capturing or waiting (then
// `output` keeps what was captured); a non-zero exit is reported in
// `output.status`.
std::error_code run_command(const Command& command, RunOutput& output);

// Whether a program named `name` (a bare name) is found on PATH, searched
// the way Child::start() searches for it.
bool found_on_path(std::string_view name);

// For a run stopped from outside: ends every child that is running now, with
// everything each has started (POSIX: its process group; Windows: its job).
// From then on no child is started and no wait returns: the callers wait for
// the program's end, which the stop brings. Waits (briefly) for starts
// already under way. Safe to call from any thread.
void end_all_children();

}  // namespace proc
