// The few operating-system services the fixture and the golden store need
// beyond the process library; one file per platform implements them. Each
// returns the system's error as a std::error_code, which its caller turns
// into a Failure (or a line it prints) at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proc/output.h"
#include "proc/runner.h"

namespace golden {

// The file-name extension of an executable ("" or ".exe").
extern const std::string_view kExecutableExtension;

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

  // Notes in the marker a child started for the home, by what tells it from
  // a later process with the same id (POSIX: its process group and the
  // leader's start time), so that the next run can end what a run killed
  // outright left running.
  void record_child(long pid);

 private:
  friend std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease);
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a descriptor, or a Windows handle
};

// A new private directory in proc::temp_base() (see proc/temp_dir.h), with a
// liveness marker: the file home_marker(dir) beside the directory, which
// `lease` holds locked. The home itself holds nothing new.
std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease);

// The liveness marker of a home made by make_home_dir.
std::filesystem::path home_marker(const std::filesystem::path& dir);

// Why a removal left something, beyond what the system says.
enum class RemovalError {
  kMoved = 1,   // a directory moved while it was being removed; given up
  kMountPoint,  // another mount, of another file system or the same one
  kStopped,     // the caller's progress callback said stop
};
const std::error_category& removal_category();
inline std::error_code make_error_code(RemovalError e) { return {static_cast<int>(e), removal_category()}; }

// Told, now and then while a removal goes on (every few hundred entries,
// and at least every 50 ms of work), how many entries it has removed so
// far; returns whether to go on.
using RemovalProgress = std::function<bool(uint64_t removed)>;

// Removes `dir` with everything below it, and nothing outside it, whatever
// moves beside it. The program owns its homes, so a directory the tool left
// without its owner's permission bits gets them back first. A link is
// removed, never followed; a mount point is never entered and is named
// (kMountPoint); a directory that moved away while it was being removed is
// given up (kMoved). It takes time in proportion to the number of entries,
// at any depth, and holds a bounded number of directories open. On failure
// `failed` names the first entry that could not be removed; the rest is
// removed all the same, except after kMoved and kStopped, which end it.
std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed,
                            const RemovalProgress& progress = {});

// Notes in the marker of `home`, while this run still holds it, that the
// run could not remove the home, so that the next run's sweep does not take
// it for a run killed outright. The marker is the tool's to write too: the
// note changes only what the sweep says.
void note_home_not_removed(const std::filesystem::path& home);

// Removes, below the system's temporary directory, every home made by
// make_home_dir whose marker no process holds any more (its run was killed
// outright, or could not remove it), then the marker, after ending the
// processes that run had started and left running (see dead_runs.h). Only
// this user's entries with the names make_home_dir gives are looked at, and
// only processes proven to be that run's; a live run's home and processes
// are never touched. A home that cannot be removed keeps its marker, so the
// next run tries again. Returns a line for each home whose processes it
// ended or which it could not remove, and for what in a marker it ignored.
// `progress` is told of the sweep as remove_tree() tells it, and between
// homes; when it says to stop, the rest is left for the next run.
std::vector<std::string> remove_homes_of_dead_runs(const RemovalProgress& progress = {});

// Why no home can be made in `dir`, or no error when nothing is known
// against it.
std::error_code temp_dir_error(const std::filesystem::path& dir);

// An environment variable as the program reads it.
struct EnvValue {
  enum Kind { kUnset, kText, kNotText } kind = kUnset;
  std::string text;  // for kText: the value, as UTF-8
};
// Read afresh at every call.
EnvValue env_value(const char* name);

// The value as UTF-8 text; nothing when it is unset or not valid Unicode.
std::optional<std::string> env_text(const char* name);

// The path for a person (messages, reports): UTF-8 text, what cannot be
// represented as U+FFFD, and escaped as every byte the program shows is
// (see escaped() in text.h).
std::string path_text(const std::filesystem::path& path);

// The path as UTF-8 text for data the tool reads (its environment, the
// settings file): what cannot be represented becomes U+FFFD, nothing is
// escaped.
std::string path_utf8(const std::filesystem::path& path);

// The path for the system, as a Command carries it to a child: the native
// bytes on POSIX (nothing lost), UTF-8 on Windows.
std::string command_text(const std::filesystem::path& path);

// Reads a whole file into `bytes`, with the system's error on failure.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes);

// Creates or replaces a file with `bytes`, with the system's error on
// failure.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// From now on what the C library writes to standard output and standard
// error (GoogleTest's report, our own printf) goes to `write` (the
// Supervisor's, so that a reader that does not read can never hold the
// program past a stop). `write` must live to the program's end. Returns
// whether standard output was a terminal, which the library can no longer
// tell by itself. Windows: changes nothing, and says false.
using StreamWriter = std::function<void(proc::Output, std::string_view)>;
bool route_standard_streams(const StreamWriter& write);

}  // namespace golden

template <>
struct std::is_error_code_enum<golden::RemovalError> : std::true_type {};
