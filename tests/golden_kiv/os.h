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

// Removes `dir` with everything below it. The program owns its homes, so a
// directory the tool left without its owner's permission bits gets them back
// first. A link is removed, never followed. It takes time in proportion to
// the number of entries, at any depth, and holds one directory open at a
// time. On failure `failed` names the first entry that could not be
// removed; the rest is removed all the same.
std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed);

// Removes, below the system's temporary directory, every home made by
// make_home_dir whose marker no process holds any more (its run was killed
// outright), then the marker, after ending the processes that run had
// started and left running (see Lease::record_child). Only this user's
// entries with the names make_home_dir gives are looked at, and only this
// user's processes; a live run's home and processes are never touched. A
// home that cannot be removed keeps its marker, so the next run tries again.
// Returns a line for each home whose processes it ended or which it could
// not remove.
std::vector<std::string> remove_homes_of_dead_runs();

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
