// What the system says about processes other than our own children, as far
// as the program needs it: whether a process that sent it a signal is one
// of the processes its runs started. POSIX reads /proc; Windows knows none
// of it.
#pragma once

namespace proc {

// Whether `pid` is a descendant of this process, as its parents show now
// (followed up to 64 of them). A process that has ended cannot be told.
// Windows: never known.
bool descends_from_this_process(long pid);

}  // namespace proc
