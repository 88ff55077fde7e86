// What a run killed outright (or one that could not remove its home) left
// in its marker, and ending the processes it left running. The marker lies
// beside the home, where the tool can write it too: it is input, read up
// to a bound, and a process is ended only when the system itself shows it
// to be that run's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

// How much of a marker is read at most: a run records a line of some 30
// bytes per child it starts, and a scenario starts two.
inline constexpr size_t kMarkerReadLimit = 4096;

// The line a run that ended normally leaves in its marker when it could not
// remove its home (see note_home_not_removed in os.h).
inline constexpr std::string_view kNotRemovedLine = "not removed";

struct MarkerRecord {
  // "pgid start-time" lines (see Lease::record_child): each group a child
  // led, with that leader's start time.
  std::map<long, uint64_t> groups;
  bool not_removed = false;  // a kNotRemovedLine was there
  size_t ignored = 0;        // lines that are neither
  bool cut = false;          // the marker went on past kMarkerReadLimit
};

// Reads the first bytes of a marker, at most kMarkerReadLimit; `cut` says
// that more followed, whose last line (cut in two) is then not taken.
MarkerRecord parse_marker(std::string_view text, bool cut);

// What the system shows of the run a marker belongs to.
struct DeadRun {
  std::string home;    // its home, as HOME held it for each child it started
  uint64_t began = 0;  // when the run began, in ProcessInfo::start_time's units; 0 when unknown
};

struct Ending {
  std::vector<long> ended;   // sorted
  std::vector<long> spared;  // in a recorded group, but not shown to be the run's; sorted
};

// Ends the processes that `run` left running: those in the groups `record`
// names that are this user's, did not start before the run began, and were
// started with the run's home as HOME. A group whose processes show that
// its id was handed out again (one older than the recorded leader, or a
// leader with another start time) is left alone whole. Each process is
// checked again just before its signal, through a handle that cannot name
// another process.
Ending end_processes_of_dead_run(const MarkerRecord& record, const DeadRun& run);

}  // namespace golden
