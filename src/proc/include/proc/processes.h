// What the system says about processes other than our own children: who a
// process is (its group, its owner, when it started, what its environment
// held), and ending one only while it is still that process. What a record
// of processes means, and which of them to end, is the caller's. POSIX
// reads /proc; Windows knows none of it (its jobs end with their last
// handle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

struct ProcessInfo {
  long pid = 0;
  long pgid = 0;
  // When it started, in the system's clock ticks since boot: with the pid,
  // it tells a process from any later one that gets the same id.
  uint64_t start_time = 0;
  uint32_t uid = 0;  // its (effective) owner
  long parent = 0;   // its parent's pid
};

// One process, or nothing when it is gone (or nothing is known).
std::optional<ProcessInfo> process_info(long pid);

// Every process there is, this one included; one pass over /proc.
std::vector<ProcessInfo> all_processes();

// How much of a process's environment started_env_value() reads at most.
inline constexpr size_t kEnvironReadLimit = size_t{1} << 20;

// The value of `name` in the environment `pid` was started with, as
// /proc/PID/environ holds it (a later setenv in the process is not seen);
// nothing when it is unset, not within the first kEnvironReadLimit bytes,
// or unreadable (another user's process). Right after a spawn returns, the
// child may still be setting up its new program and show no environment.
std::optional<std::string> started_env_value(long pid, std::string_view name);

// Sends SIGKILL to `expected.pid` only if it is still the process
// `expected` describes (start time, group, owner). Through a pidfd the
// check and the signal name the same process even if the id is handed out
// again in between. Returns whether the signal went.
bool kill_if_same(const ProcessInfo& expected);

// Whether `pid` is a descendant of this process, as its parents show now
// (followed up to 64 of them). A process that has ended cannot be told.
// Windows: never known.
bool descends_from_this_process(long pid);

}  // namespace proc
