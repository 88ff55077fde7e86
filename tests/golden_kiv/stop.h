// A run stopped from outside (Ctrl-C, a terminal closed, `kill`) leaves
// nothing behind: no child still running, no home.
#pragma once

namespace golden {

// From now on SIGINT, SIGTERM or SIGHUP (on Windows, Ctrl-C, Ctrl-Break or
// the console closing) ends every child with everything it started,
// removes every home, then ends the program as that signal would. Call it
// once, before any other thread starts.
void stop_cleanly_on_signals();

// Carries out a stop that came while no child was running. Call it before
// the program ends normally.
void stop_if_asked();

}  // namespace golden
