// What a Child (runner-posix.cc) and its run's shepherd (shepherd-posix.cc)
// say to each other. They share one Unix socket pair of packets
// (SOCK_SEQPACKET): each message is one packet, never split or merged, so
// neither side parses a byte stream. A socket rather than a pipe because a
// request sent with MSG_NOSIGNAL to a shepherd that has already exited is a
// failed call, not a SIGPIPE in the program that owns the Child, and the
// shepherd hears its owner go as the end of the socket.
//
// The shepherd is started as
//   proc_shepherd OWNER_PID PATH ARGV0 ARGS...
// with the tool's environment as its own, the tool's standard input,
// output and error as its 0, 1 and 2, and its end of the socket as
// kSocketFd; it starts PATH with exactly ARGV0 ARGS... and that environment.
#pragma once

#include <cstdint>

namespace proc::shepherd {

inline constexpr int kSocketFd = 3;

// From the shepherd, in this order: kStarted or kStartFailed first (and
// after kStartFailed nothing more); then any number of kStopped and
// kContinued while the tool runs (a newer one may replace one not yet
// sent: only the tool's latest state is worth knowing); then kEnded once
// the tool has ended, and kCleared once nothing of the run is left.
enum class Report : int32_t {
  kStarted = 1,  // value: the tool's pid
  kStartFailed,  // value: the errno of the tool's spawn
  kStopped,      // value: the signal that stopped the tool
  kContinued,    // value: 0
  kEnded,        // value: the tool's wait status, as waitpid gives it
  kCleared,      // value: how many processes the tool left running, all of them ended
};

struct Message {
  Report report;
  int32_t value;
};

// To the shepherd, one byte each. Only its owner holds the other end of
// the socket, so these are the only requests it ever hears.
enum class Request : char {
  kEnd = 'e',      // end the tool and everything it started, now
  kSuspend = 's',  // stop every process of the run, as Ctrl-Z would
  kResume = 'c',   // let them all go on
};

}  // namespace proc::shepherd
