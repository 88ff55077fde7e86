// What comes from outside while a program runs children: a stop (SIGINT,
// SIGTERM or SIGHUP; on Windows Ctrl-C, Ctrl-Break or the console closing),
// a request to suspend (Ctrl-Z, SIGTSTP), and the loss of the reader of
// standard output. The library hears them and says which came, as a value;
// the program, which knows what it was running, carries them out and ends
// with end_by_stop(). Nothing here acts for it.
//
// A stop is handed out once: the caller that takes it carries it out, and
// from then on stop_begun() tells every other caller that it is under way.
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
  int signal = 0;  // for kSignal: the signal's number (Windows: the console event)

  // For a person: "SIGINT", "Ctrl-C"; for a lost reader, "SIGPIPE" (POSIX)
  // or "the output's reader going away" (Windows).
  std::string name() const;
};

struct Event {
  enum class Kind {
    kStop,     // `stop` says which; the caller that got it carries it out
    kSuspend,  // Ctrl-Z: suspend_self() carries it out (POSIX only)
  };
  Kind kind = Kind::kStop;
  Stop stop;
};

// From now on the stop signals and SIGTSTP are held for next_event()
// instead of acting at once, and SIGPIPE is ignored, so a write to a lost
// reader fails with EPIPE instead of ending the program. Call it once,
// before any other thread starts (POSIX: they inherit the blocked signals).
// Children start with the defaults (see the runner).
void watch_for_stop();

// The next event, waiting `timeout_ms` at most (0: not at all; -1: for
// ever). A stop goes to one caller alone; nothing when nothing came, when
// another caller took it, or when a stop has begun. Standard output is
// watched too where the system tells of a lost reader (a pipe whose reader
// has gone): that is a stop with Cause::kLostReader.
std::optional<Event> next_event(int timeout_ms = 0);

// For a caller whose own write to standard output found the reader gone
// (EPIPE): takes the stop as a lost reader, unless a stop has begun already.
// Nothing when one has.
std::optional<Stop> take_lost_reader();

// The stop once a caller has taken it: from then on it is under way.
std::optional<Stop> stop_begun();

// Stops this process as Ctrl-Z would have (SIGTSTP with its default action);
// returns once it is continued (fg). Windows: returns at once.
void suspend_self();

// Ends the program as the stop that has begun would have ended it, so a
// shell or CTest sees that signal (Windows: the status of a program ended by
// Ctrl-C). It never waits for the C library's streams: what they hold is
// the caller's to write first.
[[noreturn]] void end_by_stop();

}  // namespace proc
