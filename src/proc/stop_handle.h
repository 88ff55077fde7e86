// What the runner waits on to hear of a stop (see stop.h); the library's own.
#pragma once

namespace proc {

#ifdef _WIN32
// A manual-reset event, set once a stop has come; null before watch_for_stop.
void* stop_event();
#else
// A descriptor that is readable while a stop is pending; -1 before
// watch_for_stop.
int stop_fd();
#endif

}  // namespace proc
