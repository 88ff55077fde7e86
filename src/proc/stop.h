// A stop from outside: SIGINT, SIGTERM or SIGHUP (on Windows, Ctrl-C,
// Ctrl-Break or the console closing). The runner watches for it while it
// waits and returns Child::State::kStopped; the caller, which knows what it
// was running, says so and ends the program with end_by_stop().
#pragma once

#include <string>

namespace proc {

// From now on the stop signals are held for the runner and stop_pending()
// instead of ending the program at once. Call it once, before any other
// thread starts (POSIX: they inherit the blocked signals).
void watch_for_stop();

// Whether a stop has come and not yet been carried out. Cheap: one system
// call at most.
bool stop_pending();

// The stop for a person: "SIGINT", "Ctrl-C".
std::string stop_name();

// Ends the program as the pending stop would have ended it, so a shell or
// CTest sees that signal (Windows: the status of a program ended by Ctrl-C).
[[noreturn]] void end_by_stop();

// Never returns: for a thread that must not go on once a stop has begun (a
// scenario that went on could end the program with a verdict before the stop
// ends it by its signal). The stop brings the end.
[[noreturn]] void wait_for_the_end();

}  // namespace proc
