// Runs a child process and captures what it writes, one step at a time, so
// that the caller can speak up about a child that runs long and hear of a
// stop from outside. The runner reports what happened and never acts for
// its caller: it parks no thread and holds no start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace proc {

// What a stream keeps at most by default; the rest is drained, counted and
// dropped (see Overflow). Large enough for any output a test compares, small
// enough that a tool writing without end cannot exhaust memory.
inline constexpr size_t kDefaultCaptureLimit = size_t{1} << 30;
// How much of what was dropped is kept, from its end, for a person.
inline constexpr size_t kOverflowTailBytes = size_t{64} << 10;

// A program to start: no shell is involved unless the program is one.
struct Command {
  std::string program;  // searched for on PATH when it holds no separator (see find_program)
  std::vector<std::string> args;
  // Set on top of the inherited environment, in this order; a name that is
  // already there gets the new value.
  std::vector<std::pair<std::string, std::string>> env;
  // The bytes kept of each stream.
  size_t capture_limit = kDefaultCaptureLimit;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// The signal that ended a child which did not exit on its own.
struct Signal {
  int number = 0;
  bool core_dumped = false;

  // For a sentence: "signal 11, SIGSEGV, core dumped" ("signal 11" where
  // the system knows no name).
  std::string text() const;
};

// How a child ended: an exit code, or a signal and no code. Decided once, by
// the runner; everything later reads it and never derives it again.
class ExitStatus {
 public:
  ExitStatus() = default;  // not known yet: -1, no signal
  static ExitStatus exited(int32_t code) { return {code, std::nullopt}; }
  static ExitStatus killed(Signal signal) { return {-1, signal}; }

  // The exit code; -1 when the child has none (it was killed).
  int32_t code() const { return code_; }
  const std::optional<Signal>& signal() const { return signal_; }
  // Whether the child exited with `code`: a killed child equals no code,
  // not even -1.
  bool operator==(int32_t code) const { return !signal_ && code_ == code; }

  // As a value beside another, in a comparison: "3", or "-1 (killed by
  // signal 11, SIGSEGV, core dumped)".
  std::string value_text() const;
  // How it ended, for a sentence: "exit code 3", or "-1 (killed by signal
  // 11, SIGSEGV, core dumped)".
  std::string text() const;

 private:
  ExitStatus(int32_t code, std::optional<Signal> signal) : code_(code), signal_(signal) {}
  int32_t code_ = -1;
  std::optional<Signal> signal_;
};

// For test failures: the value_text().
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// What a stream wrote past Command::capture_limit: drained, counted and
// dropped, but for its last bytes.
struct Overflow {
  uint64_t dropped = 0;  // bytes after the kept ones
  std::string last;      // the last min(dropped, kOverflowTailBytes) of them
};

// What a child leaves behind. The streams are named with a trailing
// underscore because the C library may define stdout and stderr as macros.
struct RunOutput {
  ExitStatus status;
  std::string stdout_;  // the first bytes written to standard output, up to the capture limit
  std::string stderr_;  // the same for standard error
  Overflow stdout_overflow, stderr_overflow;
};

using Clock = std::chrono::steady_clock;

enum class Stream { kStdout, kStderr };

// One child: started with its standard input on a pipe that is never written
// to (closed at once, so it reads end of input), both output pipes drained
// concurrently, then waited for. Nothing times it out: wait_until() returns
// at the caller's deadline with the child still running, and the caller
// decides what to do. Everything the child starts is owned until it ends,
// whatever process group or session it moves to. POSIX: a small program of
// the library's, the process's shepherd (one for all the runs of a
// process, started with the first), starts the child and, as a child
// subreaper, inherits every process of the child's tree that is orphaned;
// once the child ends, it ends all of them, and when the owning process
// goes, however it goes, it ends every run. Windows: a job object takes in
// everything the child starts. Children on other threads are independent,
// but for this: with runs of one process in flight at once, an orphan that
// left its tool's session is ended by whichever run ends first (it never
// outlives its own).
class Child {
 public:
  // Where wait_until() left off.
  enum class State {
    // The child has ended, everything it left running has been ended, and
    // both streams are closed (or capturing failed, or the shepherd went
    // before the run was over: see error()).
    kEnded,
    kRunning,  // the deadline came first
    kStopped,  // a stop or a Ctrl-Z came from outside (see stop.h, next_event); the child runs on
  };

  Child();
  // A child still running is ended, with everything it started, and waited
  // for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `command`, found as find_program() finds it. An error means
  // nothing was started (a missing program, one that is not executable, a
  // script whose #! interpreter is missing, no pipes to be had). POSIX: a
  // shepherd killed before it said whether the program started (by the
  // program itself, at once) is no start error: the run is over at once,
  // error() says why, and pid() is unknown (-1).
  std::error_code start(const Command& command);

  // Drains both streams and hears how the child is doing, until `deadline`
  // or, when `watch_stop` holds, a stop or Ctrl-Z from outside (the
  // descriptor of stop.h readable while an event is pending). kEnded comes
  // once the child has ended, whatever it left running has been ended
  // (which closes the pipes that anything still held), and both streams
  // are at end of file.
  State wait_until(Clock::time_point deadline = Clock::time_point::max(), bool watch_stop = true);

  // Once wait_until() returned kEnded: how many processes the child left
  // running when it ended, all of them ended by then (POSIX: by the
  // shepherd; Windows: the first call ends what is left in the child's job
  // and counts it). 0 before.
  size_t leftovers() const;

  // Set once wait_until() returned kEnded when capturing or waiting failed
  // after the start; output() then holds what was captured up to then.
  std::error_code error() const;

  // Everything kept of what the child wrote, and how it ended; complete once
  // wait_until() returned kEnded. Moved out by the caller.
  RunOutput& output();

  // Safe to call from another thread while the owner waits, and at any time
  // until the Child goes (once the run is over, nothing: an id of the run
  // that has been reaped may name another process by then): ends the child
  // and everything it started, now; stops all of them as Ctrl-Z would; lets
  // them all go on. POSIX only for the last two; Windows does nothing there.
  void end();
  void suspend();
  void resume();

  // While it runs (or afterwards): its process id, when it started, how many
  // bytes it wrote to `stream` (kept or not) and the last `max_bytes` of
  // them (past the capture limit, no more than kOverflowTailBytes are known).
  // Safe to call from another thread while the owner waits.
  long pid() const;
  Clock::time_point started_at() const;
  uint64_t bytes_written(Stream stream) const;
  std::string tail(Stream stream, size_t max_bytes) const;

  // When the child itself has ended while the run is not over yet (what it
  // left is being ended, or its streams are still open): how it ended.
  // Nothing while it runs, and once wait_until() returned kEnded. Safe to
  // call from another thread.
  std::optional<ExitStatus> ended_early() const;

  // While the child is stopped (POSIX): the signal that stopped it
  // (SIGSTOP, SIGTSTP, SIGTTIN or SIGTTOU); nothing while it runs, once it
  // has ended, and always on Windows. Safe to call from another thread.
  std::optional<int> stopped_by() const;

 private:
  struct State_;
  std::unique_ptr<State_> state_;
};

// Runs `command` to its end without a deadline (what it left running is
// ended): for programs and tests that neither speak up about
// long runs nor take stops. Returns an error when the
// child could not be started, or failed while capturing or waiting (then
// `output` keeps what was captured); a non-zero exit is reported in
// `output.status`.
std::error_code run_command(const Command& command, RunOutput& output);

// Where a start of `program` finds it, the one search that Child::start()
// and every note about a program use: a name holding a separator is taken
// as it is; a bare name is searched for in PATH, in order (POSIX: an empty
// entry is the working directory, and with PATH unset the system's default
// path, as posix_spawnp has it; Windows: ".exe" is added). On success `path`
// is what will be started. On failure the system's error for that start:
// no_such_file_or_directory, permission_denied (not executable),
// is_a_directory.
std::error_code find_program(std::string_view program, std::string& path);

// The system's text for a start of `program` that failed with `ec`, with
// what is known of why: for a script whose "#!" line names an interpreter
// that does not exist, "No such file or directory (its #! line names
// '/nope/bash', which does not exist)"; for a bare name that is not on PATH
// but exists in the working directory, a hint to write "./name".
std::string start_error_text(std::string_view program, std::error_code ec);

// Why a start of `program` will fail, found as the start will find it and
// said as start_error_text() says it (a missing program, one that is not
// executable, a script whose "#!" interpreter is missing); "" when nothing
// is known against it. The one reading of a "#!" line, for notes made
// before any start.
std::string start_problem(std::string_view program);

}  // namespace proc
