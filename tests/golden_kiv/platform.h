// The few operating-system services the fixture and the golden store need
// beyond the runner; one file per platform implements them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
// liveness marker: the file
// home_marker(dir) beside the directory, which `lease` holds locked. The
// home itself holds nothing new.
std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease);

// The liveness marker of a home made by make_home_dir.
std::filesystem::path home_marker(const std::filesystem::path& dir);

// Removes, below the system's temporary directory, every home made by
// make_home_dir whose marker no process holds any more (its run was killed
// outright), then the marker, after ending the processes that run had
// started and left running (see Lease::record_child). Only this user's
// entries with the names make_home_dir gives are looked at, and only this
// user's processes; a live run's home and processes are never touched.
// Returns a line for each home whose processes it ended.
std::vector<std::string> remove_homes_of_dead_runs();

// Why `path` cannot be started as a program ("does not exist", "is a
// directory", "is not executable"), or "" when nothing is known against it.
std::string executable_problem(const std::filesystem::path& path);

// Why no home can be made in `dir` (the system's error: "No such file or
// directory", "Permission denied"), or "" when nothing is known against it.
std::string temp_dir_problem(const std::filesystem::path& dir);

// The value of an environment variable as UTF-8 text; nothing when it is
// unset or not valid Unicode. Read afresh at every call.
std::optional<std::string> env_text(const char* name);

// The path for a person (messages, reports) as UTF-8 text; what cannot be
// represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path for the system, as a Command carries it to a child: the native
// bytes on POSIX (nothing lost), UTF-8 on Windows.
std::string command_text(const std::filesystem::path& path);

// Reads a whole file into `bytes`, with the system's error on failure.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes);

// Creates or replaces a file with `bytes`, with the system's error on
// failure.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace golden
