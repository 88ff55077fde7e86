// What comes from outside while a program runs children: a stop (SIGINT,
// SIGTERM, SIGHUP or SIGQUIT; on Windows Ctrl-C, Ctrl-Break or the console
// closing), a request to suspend (Ctrl-Z, SIGTSTP), and the loss of the
// reader of standard output. The library hears them and says which came,
// once, as a value. What a stop means, and whether one is under way, is
// the program's to decide and to carry out: nothing here acts for it, and
// nothing here remembers a stop.
#pragma once

#include <optional>
#include <string>

namespace proc {

// A stop, and what brought it.
struct Stop {
  enum class Cause {
    kSignal,      // a stop signal (Windows: a console event) in `signal`
    kLostReader,  // standard output's reader went away
  };
  Cause cause = Cause::kSignal;
  int signal = 0;  // for kSignal: the signal's number (Windows: the console event); kLostReader: SIGPIPE
  // For a signal another process sent with kill(): its pid. 0 when the
  // system sent it (a terminal's Ctrl-C, a hang-up) or cannot tell.
  long sender = 0;

  // The stop a write that found standard output's reader gone makes (the
  // same one next_event() tells when it sees it first).
  static Stop lost_reader();

  // For a person: "SIGINT", "Ctrl-C"; for a lost reader, "SIGPIPE" (POSIX)
  // or "the output's reader going away" (Windows).
  std::string name() const;
};

struct Event {
  enum class Kind {
    kStop,     // `stop` says which
    kSuspend,  // Ctrl-Z: suspend_self() carries it out (POSIX only)
  };
  Kind kind = Kind::kStop;
  Stop stop;
};

// Call it first thing in main, before any thread starts (POSIX: threads
// inherit the blocked signals). It makes the program sound whatever it
// inherits: a closed standard stream is opened on the null device (so
// that no descriptor of ours is taken for one), and SIGCHLD is back at its
// default (ignored, the system would reap every child before its wait).
// From then on the stop signals and SIGTSTP are held for next_event()
// instead of acting at once, and SIGPIPE is ignored, so a write to a lost
// reader fails with EPIPE instead of ending the program. Children start
// with the defaults (see the runner).
void watch_for_stop();

// The next event, waiting `timeout_ms` at most (0: not at all; -1: for
// ever). Each comes to one caller alone; nothing when nothing came or
// another caller took it. Standard output is watched too where the system
// tells of a lost reader (a pipe whose reader has gone): that is a stop
// with Cause::kLostReader, told once.
std::optional<Event> next_event(int timeout_ms = 0);

// From now on every wait that hears events (the runner's, write_output's
// and read_input's) returns at once, as if an event had come. The program
// calls it once it has begun a stop, so that every thread, whatever it is
// waiting for, returns to its caller and unwinds.
void wake_every_waiter();

// Stops this process as Ctrl-Z would have (SIGTSTP with its default action);
// returns once it is continued (fg). Windows: returns at once.
void suspend_self();

// Ends the program as `stop` would have ended it, so that a shell or CTest
// sees that signal (Windows: the status of a program ended by Ctrl-C).
// SIGQUIT writes no core: the program ends it on purpose, after its
// clean-up, and a core of that would show nothing. It never waits for the
// C library's streams: what they hold is the caller's to write first.
[[noreturn]] void end_by(const Stop& stop);

}  // namespace proc
