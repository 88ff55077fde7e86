// Runs a child process to completion and captures what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace golden {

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

// What a finished child leaves behind. The streams are named with a trailing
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

// Starts `command` with its standard input on a pipe that is never written to
// (and closed once waiting starts), drains both output pipes concurrently,
// then waits without a time limit. Returns an error only when the child could
// not be started; a non-zero exit is reported in `output.status`.
// Safe to call from several threads at once.
std::error_code run_command(const Command& command, RunOutput& output);

// For a run stopped from outside: ends every child run_command is waiting
// for, with everything each has started (POSIX: its process group). From
// then on run_command never returns: its callers wait for the program's end.
// Waits (briefly) for starts already under way. Safe to call from any thread.
void end_all_children();

#ifndef _WIN32
// How a stop from outside reaches the runner without a thread of its own (an
// idle second thread makes every start of a child markedly dearer): `fd`
// turns readable when the run is to stop, and whatever thread is in the
// runner then calls `stop`, while it waits for a child or before it starts
// one. `stop` ends the program, or returns when another thread already took
// the stop. Set once, before any run.
void stop_when_readable(int fd, void (*stop)());
#endif

}  // namespace golden
