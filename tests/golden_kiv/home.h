// The private temporary home each scenario gets, the liveness marker a run
// holds beside it, and the sweep that removes the homes of runs that are
// gone; one file per platform implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "removal.h"

namespace golden {

// The marker a Lease holds, to write to through the lease's own descriptor,
// never through the marker's name, which the tool can point elsewhere (a
// hard link to a file of someone else's). A copy of the descriptor's
// number: it stays good while the Lease it came from lives, moved or not,
// and the Supervisor keeps one beside each home it lists.
class HeldMarker {
 public:
  HeldMarker() = default;  // no marker: notes nothing

  // Notes in the marker, while this run still holds it, that the run could
  // not remove the home, so that the next run's sweep does not take it for
  // a run killed outright. The marker is the tool's to write too: the note
  // changes only what the sweep says.
  void note_not_removed() const;

 private:
  friend class Lease;
  explicit HeldMarker(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor, or a Windows handle
};

// A lock this process holds on a home's liveness marker. Closing it, or the
// process ending however it ends, lets the lock go.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // The marker this lease holds, to note in; none for a lease that holds
  // nothing.
  HeldMarker marker() const { return HeldMarker(handle_); }

 private:
  friend std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease);
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a descriptor, or a Windows handle
};

// A new private directory in proc::temp_base() (see proc/temp_dir.h), with a
// liveness marker: the file home_marker(dir) beside the directory, which
// `lease` holds locked. The home itself holds nothing new. Where the system
// cannot lock the marker (ENOLCK on some network file systems) it fails at
// once with that error, and leaves neither marker nor directory.
std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease);

// The liveness marker of a home made by make_home_dir.
std::filesystem::path home_marker(const std::filesystem::path& dir);

// Why no home can be made in `dir` (a marker cannot be locked there, a
// write fails, ...), or no error when nothing is known against it.
std::error_code temp_dir_error(const std::filesystem::path& dir);

// Removes, below the system's temporary directory, every home made by
// make_home_dir whose marker no process holds any more (its run was killed
// outright, or could not remove it), then the marker. The processes such a
// run started are not its business: the run's shepherd ends them when the
// run dies. Only this user's entries with the names make_home_dir gives are
// looked at; a live run's home is never touched. A home that cannot be
// removed keeps its marker, so the next run tries again. Returns a line for
// each home it could not remove, and for what in a marker it ignored.
// `progress` is told of the sweep as remove_tree() tells it, and between
// homes; when it says to stop, the rest is left for the next run.
std::vector<std::string> remove_homes_of_dead_runs(const RemovalProgress& progress = {});

// How much of a marker the sweep reads at most: a run writes one short line
// in it, and the tool may write anything.
inline constexpr size_t kMarkerReadLimit = 4096;

// The line a run leaves in its marker when it could not remove its home
// (see HeldMarker::note_not_removed).
inline constexpr std::string_view kNotRemovedLine = "not removed";

// What a dead run's marker says, read as input: the marker lies beside the
// home, where the tool can write it too.
struct MarkerRecord {
  bool not_removed = false;  // a kNotRemovedLine was there
  size_t ignored = 0;        // lines other than that
  bool cut = false;          // the marker went on past kMarkerReadLimit
};

// Reads the first bytes of a marker, at most kMarkerReadLimit; `cut` says
// that more followed, whose last line (cut in two) is then not taken.
MarkerRecord parse_marker(std::string_view text, bool cut);

}  // namespace golden
