// A stop from outside: SIGINT, SIGTERM or SIGHUP (on Windows, Ctrl-C,
// Ctrl-Break or the console closing); a request to suspend (Ctrl-Z,
// SIGTSTP); and the loss of the reader of standard output. The runner
// watches for a stop while it waits and returns Child::State::kStopped; a
// program may also watch for all three on a thread of its own with
// wait_for_event(). The program, which knows what it was running, says so
// and ends with end_by_stop(). Nothing here acts for it.
#pragma once

#include <optional>
#include <string>

namespace proc {

// From now on the stop signals and SIGTSTP are held for stop_pending() and
// wait_for_event() instead of acting at once, and SIGPIPE is ignored, so a
// write to a lost reader fails with EPIPE instead of ending the program.
// Call it once, before any other thread starts (POSIX: they inherit the
// blocked signals). Children start with the defaults (see the runner).
void watch_for_stop();

// Whether a stop has come. Cheap: one system call at most.
bool stop_pending();

// The stop for a person: "SIGINT", "Ctrl-C"; for a lost reader, "SIGPIPE".
std::string stop_name();

enum class Event {
  kStop,        // a stop from outside; stop_pending() holds from now on
  kSuspend,     // Ctrl-Z: suspend_self() carries it out
  kOutputLost,  // standard output's reader has gone (POSIX: a pipe with no reader)
};

// Blocks until one of the events comes; for a thread that watches. A stop
// stays pending (kStop again at the next call); a suspend request is taken.
Event wait_for_event();

// The same, waiting `timeout_ms` at most (0: not at all; -1: for ever):
// for a caller whose wait for a child returned kStopped, which a stop or a
// Ctrl-Z makes it do. Nothing when nothing came, or another thread took it.
std::optional<Event> next_event(int timeout_ms = 0);

// Records that the program's own output failed with a broken pipe (EPIPE):
// from now on this is the pending stop, named "SIGPIPE", and end_by_stop()
// ends as a program whose reader went away ends.
void output_lost();

// Stops this process as Ctrl-Z would have (SIGTSTP with its default action);
// returns once it is continued (fg). Windows: returns at once.
void suspend_self();

// Ends the program as the pending stop would have ended it, so a shell or
// CTest sees that signal (Windows: the status of a program ended by Ctrl-C).
[[noreturn]] void end_by_stop();

}  // namespace proc
