// The file and process operations whose semantics differ between systems.
//
// Inside the state directory every name is resolved one component at a time,
// relative to an open Dir, and no link is ever followed: a link planted in
// the tree, even between a check and its use, cannot send kiv elsewhere.
// Only the state root itself is opened by path, links and all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::platform {

// Why kiv will not use something the system would let it use.
enum class Refusal {
  kLink = 1,          // a symbolic link (or a reparse point) below the state root
  kOtherOwner,        // belongs to another user
  kWritableByOthers,  // group or others may write to it
  kReplaceable,       // the state root: others may write to it and it has no sticky bit
  kNotRegularFile,    // where only a regular file will do
  kInOtherUsersDir,   // would be made in a directory another user owns
  kOtherUsersLink,    // on the way to the state root: a link that another user owns
  kDanglingLink,      // on the way to the state root: a link that leads nowhere
  kHardLinked,        // a lock with more than one name: writing to it would change another file
};
const std::error_category& refusal_category();
inline std::error_code make_error_code(Refusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

}  // namespace kiv::platform

template <>
struct std::is_error_code_enum<kiv::platform::Refusal> : std::true_type {};

namespace kiv::platform {

// What a directory entry is, seen without following it.
enum class Kind { kMissing, kFile, kDirectory, kLink, kFifo, kDevice, kOther };

struct Entry {
  std::string name;
  Kind kind = Kind::kOther;
};

// An open directory. Opening a name in it that is a link fails with
// Refusal::kLink, whatever the name was expected to be. A directory opened
// in it that another user owns, or that group or others may write to, is
// refused too (Refusal::kOtherOwner, Refusal::kWritableByOthers): whoever
// can change it could plant what kiv then trusts.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  Dir& operator=(Dir&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { close(); }

  // Opens the directory `path` names, following links: it is the one path
  // the user chose. With `create`, first makes it and any missing parents.
  // It may be shared (such as /tmp), but must not let others replace what
  // is in it: owned by the user or the administrator, and writable by
  // others only with the sticky bit (Refusal::kReplaceable). A link on the
  // way is followed only when it is the user's or the administrator's: one
  // that another user planted in a shared directory would take kiv where
  // that user chose (Refusal::kOtherUsersLink, with `refused_link` set to
  // the link). A link on the way that leads nowhere is an error too
  // (Refusal::kDanglingLink, with `refused_link` set to the link), never
  // "no state yet", and with `create` nothing is made where it points:
  // every directory is made relative to its parent's descriptor.
  static std::error_code open(const std::filesystem::path& path, bool create, Dir& out,
                              std::filesystem::path* refused_link = nullptr);

  bool is_open() const { return handle_ != -1; }
  // For messages only; operations never go through it.
  const std::filesystem::path& path() const { return path_; }

  // Opens the directory `name` in this one; with `create`, makes it first
  // when it is missing, and `created` says whether this call made it.
  std::error_code open_dir(std::string_view name, bool create, Dir& out, bool* created = nullptr) const;
  // What `name` is; Kind::kMissing when there is no such entry.
  std::error_code kind(std::string_view name, Kind& out) const;
  // Every entry but "." and "..", in no particular order.
  std::error_code list(std::vector<Entry>& out) const;
  // Removes `name`: an empty directory when `directory`, otherwise anything
  // else (a link is removed itself).
  std::error_code remove(std::string_view name, bool directory) const;
  // Moves `name` to `to_name` in `to` in one step: a reader sees either
  // nothing or the whole file. Both must be on the same file system.
  std::error_code rename(std::string_view name, const Dir& to, std::string_view to_name) const;
  // Makes the entries of this directory (created, renamed in or removed) durable.
  std::error_code sync() const;
  void close();

 private:
  friend class File;

  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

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

  // Creates `name` in `dir`, which must not exist yet, for writing.
  static std::error_code create(const Dir& dir, std::string_view name, File& out);

  // Creates `name` in `dir`, which must not exist yet, for writing and holds
  // an exclusive lock on it. Fails with errc::no_such_file_or_directory when
  // a clean-up removed the file between its creation and the lock: the
  // caller tries again under a new name. When the lock cannot be taken the
  // file it made is removed again.
  static std::error_code create_locked(const Dir& dir, std::string_view name, File& out);

  // Opens `name` in `dir` for lock() and lock_brief(), creating it when
  // missing; for writing only when `writable` (lock_brief(true) needs it).
  // It must be a regular file of the user's, and is checked before it is
  // opened: opening a device can have effects of its own. One with more
  // than one name (a hard link to another file) is refused
  // (Refusal::kHardLinked): the sequence number written into it would
  // overwrite that file. `created` says whether this call made it.
  static std::error_code open_lock(const Dir& dir, std::string_view name, bool writable, File& out,
                                   bool* created = nullptr);

  // Opens `name` in `dir` for reading without waiting: a FIFO or a device
  // opens at once, and stat() then tells what it is.
  static std::error_code open_read(const Dir& dir, std::string_view name, File& out);

  // Removes the regular file `name` in `dir` when no process holds a lock on
  // it (its writer is gone). `removed` says whether it did; a file that
  // vanished meanwhile, or is not a regular file after all, is no error.
  static std::error_code remove_if_unlocked(const Dir& dir, std::string_view name, bool& removed);

  // Takes an exclusive lock, trying until `deadline` (once when it has
  // passed); errc::timed_out when another holder kept it all along.
  std::error_code lock(std::chrono::steady_clock::time_point deadline);

  // A second lock on the same file, independent of lock(), shared or
  // exclusive. Its holders keep it only for moments, but one may be stuck
  // (stopped, or on a stalled disk): it is tried until `deadline` (once when
  // it has passed); errc::timed_out when another holder kept it all along.
  std::error_code lock_brief(bool exclusive, std::chrono::steady_clock::time_point deadline);
  void unlock_brief();

  struct Status {
    Kind kind = Kind::kOther;
    std::uint64_t size = 0;
    // Refusal::kOtherOwner or Refusal::kWritableByOthers when it is not the
    // user's alone; empty where the system has no owners and modes.
    std::error_code untrusted;
    // False once its last name was removed: whoever removed it is done with it.
    bool linked = true;
  };
  std::error_code stat(Status& out) const;
  // Reads up to `size` bytes; `got` is 0 at the end of the file.
  std::error_code read(char* buffer, std::size_t size, std::size_t& got);
  // Reads up to `size` bytes from `offset`, wherever read() has got to;
  // `got` is short only at the end of the file.
  std::error_code read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got);
  std::error_code write_all(std::string_view data);
  // Overwrites `data.size()` bytes from `offset`, which lie inside what was written.
  std::error_code write_at(std::uint64_t offset, std::string_view data);
  // Returns once the contents are on stable storage.
  std::error_code sync();
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// Call before anything else: makes what kiv creates private to the user
// whatever the umask (directories 0700, files 0600), and a file-size limit
// or a closed pipe a failed write rather than the death of the process.
void set_process_defaults();

// Call before anything else. A standard stream the caller left closed gets a
// placeholder that fails every use, so that no file kiv opens later can take
// its number: a message would otherwise be printed into a state file, or a
// state file read as a message.
std::error_code protect_standard_streams();
bool standard_input_closed();
bool standard_output_closed();

// Reads up to `size` bytes of standard input, unchanged; `got` is 0 at its
// end. A stream left non-blocking by whoever shares it is waited for.
std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got);

// Writes all of `data` to standard output, unbuffered, so that success means
// the bytes have left this process; waits for a non-blocking stream.
std::error_code write_stdout(std::string_view data);
// The same for standard error, where the replies go.
std::error_code write_stderr(std::string_view data);

// From this call on, SIGTERM, SIGHUP and SIGINT no longer end kiv where it
// stands: each is noted, and a wait for a standard stream it interrupts
// fails (errc::interrupted), so that the step under way is finished or left
// whole and what was done can be said. Called where a step begins that must
// not be cut: a delivery about to rename its message in, a read about to
// print. Nothing on systems without these signals.
void defer_termination();
// The first such signal that came since defer_termination(), by name; null
// when none did.
const char* termination_signal();

// The user's home directory from the environment, if it names one.
std::optional<std::filesystem::path> home_directory();
// The variable home_directory() reads: HOME, or USERPROFILE on Windows.
const char* home_variable();

std::uint32_t process_id();

// The system's wall clock as seconds since 1970 (negative before) and the
// nanoseconds into that second, read without a 64-bit nanosecond count,
// which runs out after 2262-04-11.
std::error_code wall_clock(std::int64_t& seconds, std::int32_t& nanoseconds);

// The user id that owns `path` (its link, when it is one), for messages
// that name who locked whom out; nothing where the system has no owners
// or it cannot be found.
std::optional<std::uint32_t> owner_of(const std::filesystem::path& path);

// The command-line arguments after the program name, as UTF-8 on Windows
// (whose argv is in the ANSI code page) and as given elsewhere.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace kiv::platform
