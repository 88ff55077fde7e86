// What a process that runs Children (runner-posix.cc) and its shepherd
// (shepherd-posix.cc) say to each other. One shepherd serves every run of
// the process: the first Child::start() starts it, as
//   proc_shepherd
// with /dev/null as its 0, 1 and 2 and its end of the control socket as
// kControlFd. Every socket here is a Unix socket of packets
// (SOCK_SEQPACKET): each message is one packet, never split or merged, so
// neither side parses a byte stream; a message to a peer that has gone is a
// failed call (MSG_NOSIGNAL), not a SIGPIPE; and a peer's exit is the
// socket's end of file.
//
// On the control socket the owner sends one StartRequest a run, with the
// run's descriptors attached (SCM_RIGHTS, in the order of StartFd). Its end
// of file means every holder of the owner's end is gone: the owner has
// exited, however it died, and the shepherd ends every run and exits.
//
// Each run then has a socket of its own, made by the owner, one end passed
// in the request; over it the shepherd reports (Message) and the owner
// requests (Request).
#pragma once

#include <cstddef>
#include <cstdint>

namespace proc::shepherd {

inline constexpr int kControlFd = 3;

// The descriptors attached to a StartRequest, in this order.
enum StartFd {
  kToolStdin,
  kToolStdout,
  kToolStderr,
  kRunSocket,    // the shepherd's end of the run's socket
  kWorkingDir,   // the owner's working directory (O_PATH), the tool's
  kStringsFile,  // only with StartRequest::in_file: a memfd holding the strings
  kMaxStartFds,
};

// The strings follow the header in the same packet, up to kInlineStrings
// bytes; larger ones (a large environment) come in a memfd instead, so that
// no packet outgrows the socket's buffer. Either way at most kMaxStrings:
// far more than any exec takes (Linux caps arguments and environment
// together at 6 MiB, each string at 128 KiB), so nothing that could start
// is refused, and the shepherd never reads without bound.
inline constexpr size_t kInlineStrings = size_t{32} << 10;
inline constexpr size_t kMaxStrings = size_t{64} << 20;

// Start the program at the first string, with the next `argc` strings as
// its argv and the `envc` after them as its environment; every string ends
// with a NUL.
struct StartRequest {
  uint32_t argc = 0;
  uint32_t envc = 0;
  uint32_t size = 0;     // bytes of all strings
  uint32_t in_file = 0;  // 1: the strings are in the kStringsFile descriptor
};

// From the shepherd on a run's socket, in this order: kStarted or
// kStartFailed first (and after kStartFailed nothing more); then any number
// of kStopped and kContinued while the tool runs (a newer one may replace
// one not yet sent: only the tool's latest state is worth knowing); then
// kEnded once the tool has ended, and kCleared once what it left has been
// ended. Then the shepherd closes its end. A socket that closes without
// kCleared or kStartFailed means the shepherd itself has gone.
enum class Report : int32_t {
  kStarted = 1,  // value: the tool's pid
  kStartFailed,  // value: the errno of the tool's spawn
  kStopped,      // value: the signal that stopped the tool
  kContinued,    // value: 0
  kEnded,        // value: the tool's wait status, as waitpid gives it
  kCleared,      // value: how many processes the shepherd ended at the tool's end
};

struct Message {
  Report report;
  int32_t value;
};

// To the shepherd on a run's socket, one byte each. The end of file of the
// owner's end is an end request too: nobody is left to hear of the run.
enum class Request : char {
  kEnd = 'e',      // end the tool and everything it started, now
  kSuspend = 's',  // stop every process of the run, as Ctrl-Z would
  kResume = 'c',   // let them all go on
};

}  // namespace proc::shepherd
