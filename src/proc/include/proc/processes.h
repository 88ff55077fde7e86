// What the system says about processes other than our own children: who a
// process is (its group, its owner, when it started), and ending the
// process groups that a run killed outright left running. POSIX reads
// /proc; Windows knows none of it (its jobs end with their last handle).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace proc {

struct ProcessInfo {
  long pid = 0;
  long pgid = 0;
  // When it started, in the system's clock ticks since boot: with the pid,
  // it tells a process from any later one that gets the same id.
  uint64_t start_time = 0;
  uint32_t uid = 0;  // its (effective) owner
};

// One process, or nothing when it is gone (or nothing is known).
std::optional<ProcessInfo> process_info(long pid);

// Every process there is, this one included; one pass over /proc.
std::vector<ProcessInfo> all_processes();

// Ends the process groups recorded for a run that was killed outright:
// `groups` maps each group id to its leader's start time. A process is
// ended only when it is this user's, in a recorded group, and started no
// earlier than that group's leader; when a process still has the leader's
// id, it must have the leader's start time, or the id names a newer group
// and nothing of it is touched. Each is checked again just before its
// signal, through a handle that cannot name another process. Returns the
// pids ended, sorted.
std::vector<long> end_groups_of_dead_run(const std::map<long, uint64_t>& groups);

}  // namespace proc
