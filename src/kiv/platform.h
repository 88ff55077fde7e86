// The few file and process operations whose semantics differ between systems.
// Everything else in kiv uses std::filesystem directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::platform {

// An open file. Closing it (or the process dying) releases any lock taken
// through it, which is what lets clean-up tell a live writer from a dead one.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // Creates `path`, which must not exist yet, for writing and holds an
  // exclusive lock on it. Fails with errc::no_such_file_or_directory when a
  // clean-up removed the file between its creation and the lock: the caller
  // tries again under a new name.
  static std::error_code create_locked(const std::filesystem::path& path, File& out);

  // Opens `path`, creating it when missing, and waits for an exclusive lock.
  static std::error_code open_locked(const std::filesystem::path& path, File& out);

  std::error_code write_all(std::string_view data);
  // Returns once the contents are on stable storage.
  std::error_code sync();
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// Creates `path` as an empty file unless it exists already.
std::error_code create_file(const std::filesystem::path& path);

// Makes the entries of `dir` (files created, renamed in or removed) durable.
std::error_code sync_directory(const std::filesystem::path& dir);

// Moves `from` to `to` in one step: a reader sees either nothing or the whole
// file. Both must be on the same file system.
std::error_code rename_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` when no process holds a lock on it (its writer is gone).
// `removed` says whether it did; a file that vanished meanwhile is no error.
std::error_code remove_if_unlocked(const std::filesystem::path& path, bool& removed);

// Reads up to `size` bytes of standard input, unchanged; `got` is 0 at its end.
std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got);

// Writes all of `data` to standard output, unbuffered, so that success means
// the bytes have left this process.
std::error_code write_stdout(std::string_view data);

// The user's home directory from the environment, if it names one.
std::optional<std::filesystem::path> home_directory();

std::uint32_t process_id();

// The command-line arguments after the program name, as UTF-8 on Windows
// (whose argv is in the ANSI code page) and as given elsewhere.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace kiv::platform
