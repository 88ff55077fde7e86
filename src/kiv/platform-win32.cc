#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "platform.h"
#include "win32_error.h"

namespace kiv::platform {
namespace {

using win32::error;
using win32::last_error;

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::error_code generic(std::errc code) { return std::make_error_code(code); }

// Every lock covers one byte far beyond any message, never the data itself:
// Windows locks are mandatory, and a lock over the contents would make a
// reader's ReadFile fail between the writer's rename and its close.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool lock_byte(HANDLE file, bool wait) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

// lock_brief() takes the byte after lock()'s, so that the two never meet.
constexpr DWORD kBriefLockOffset = 1;

// Everything shares delete and rename: a finished message is renamed while
// its writer still holds it, and clean-up deletes through its own handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::error_code nt_error(NTSTATUS status) {
  DWORD code = ::RtlNtStatusToDosError(status);
  // The same words as on POSIX for the same fault.
  if (code == ERROR_DIRECTORY) return generic(std::errc::not_a_directory);
  return error(code);
}

constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Opens `name` inside the directory `dir` by handle, as the POSIX side does
// with openat: nothing that happens to the path of `dir` meanwhile matters.
// A reparse point (a symbolic link or a junction) is opened itself, never
// followed; the caller then refuses it.
// `created`, when given, says whether it made the file.
std::error_code open_at(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                        HANDLE& out, bool* created = nullptr) {
  std::wstring wide = win32::to_wide(name);
  UNICODE_STRING text;
  text.Buffer = wide.data();
  text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  NTSTATUS status =
      ::NtCreateFile(&out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                     disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    out = INVALID_HANDLE_VALUE;
    return nt_error(status);
  }
  if (created != nullptr) *created = io.Information == FILE_CREATED;
  return {};
}

std::error_code attributes_of(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  return {};
}

Kind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::kDirectory;
  return Kind::kFile;
}

// Closes `h` and fails when it is a reparse point: kiv follows none.
std::error_code refuse_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  std::error_code ec = attributes_of(h, info);
  if (!ec && kind_of(info.dwFileAttributes) == Kind::kLink) ec = Refusal::kLink;
  if (ec) ::CloseHandle(h);
  return ec;
}

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Marks the file open as `h` for deletion; it goes when the last handle closes.
std::error_code delete_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return last_error();
  return {};
}

bool closed_streams[3] = {false, false, false};

}  // namespace

// Links on the way are not checked for their owner: that rule is Linux's
// protected symlinks, and making a link on Windows needs a privilege that
// ordinary users seldom hold.
std::error_code Dir::open(const std::filesystem::path& path, bool create, Dir& out, std::filesystem::path*) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return ec;
  }
  HANDLE h = ::CreateFileW(path.c_str(), kDirectoryAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::error_code ec = last_error();
    if (!is_missing(ec)) return ec;
    // POSIX says ENOTDIR for a path below a regular file; Windows says the
    // path is missing, and the state would seem empty.
    for (std::filesystem::path up = path.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
      std::error_code status_ec;
      const std::filesystem::file_status status = std::filesystem::status(up, status_ec);
      if (status_ec) continue;
      if (!std::filesystem::is_directory(status)) return generic(std::errc::not_a_directory);
      break;
    }
    return ec;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (std::error_code ec = attributes_of(h, info)) {
    ::CloseHandle(h);
    return ec;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(h);
    return generic(std::errc::not_a_directory);
  }
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  out.path_ = path;
  return {};
}

std::error_code Dir::open_dir(std::string_view name, bool create, Dir& out, bool* created) const {
  HANDLE h;
  if (created != nullptr) *created = false;
  if (std::error_code ec = open_at(native(handle_), name, kDirectoryAccess, create ? FILE_OPEN_IF : FILE_OPEN,
                                   FILE_DIRECTORY_FILE, h, created))
    return ec;
  if (std::error_code ec = refuse_reparse_point(h)) return ec;
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  out.path_ = path_ / win32::to_wide(name);
  return {};
}

std::error_code Dir::kind(std::string_view name, Kind& out) const {
  HANDLE h;
  if (std::error_code ec = open_at(native(handle_), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h)) {
    if (!is_missing(ec)) return ec;
    out = Kind::kMissing;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info;
  std::error_code ec = attributes_of(h, info);
  ::CloseHandle(h);
  if (!ec) out = kind_of(info.dwFileAttributes);
  return ec;
}

std::error_code Dir::list(std::vector<Entry>& out) const {
  out.clear();
  // Aligned for the records the system writes into it.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  // The first call starts from the beginning, whoever listed this handle before.
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(native(handle_), request, buffer.data(), size)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) return {};
      return error(code);
    }
    request = FileIdBothDirectoryInfo;
    const auto* record = reinterpret_cast<const std::byte*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
      const std::string name =
          win32::to_utf8(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") out.push_back({name, kind_of(info->FileAttributes)});
      if (info->NextEntryOffset == 0) break;
      record += info->NextEntryOffset;
    }
  }
}

std::error_code Dir::remove(std::string_view name, bool directory) const {
  HANDLE h;
  if (std::error_code ec = open_at(native(handle_), name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                   directory ? FILE_DIRECTORY_FILE : 0, h))
    return ec;
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info;
  if (!directory && !(ec = attributes_of(h, info)) && kind_of(info.dwFileAttributes) == Kind::kDirectory)
    ec = generic(std::errc::is_a_directory);
  if (!ec) ec = delete_on_close(h);
  ::CloseHandle(h);
  return ec;
}

std::error_code Dir::rename(std::string_view name, const Dir& to, std::string_view to_name) const {
  HANDLE h;
  if (std::error_code ec = open_at(native(handle_), name, DELETE, FILE_OPEN, 0, h)) return ec;
  // The native call, not SetFileInformationByHandle: Wine's refuses a name
  // relative to a directory handle.
  const std::wstring target = win32::to_wide(to_name);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = native(to.handle_);
  info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  ::CloseHandle(h);
  return status < 0 ? nt_error(status) : std::error_code();
}

std::error_code Dir::sync() const {
  // Windows has no directory fsync (FlushFileBuffers on a directory needs
  // rights a user lacks). NTFS journals its directory entries.
  return {};
}

void Dir::close() {
  if (handle_ != -1) ::CloseHandle(native(handle_));
  handle_ = -1;
}

void File::close() {
  if (handle_ != -1) ::CloseHandle(native(handle_));
  handle_ = -1;
}

std::error_code File::create(const Dir& dir, std::string_view name, File& out) {
  HANDLE h;
  if (std::error_code ec = open_at(native(dir.handle_), name, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, h))
    return ec;
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

std::error_code File::create_locked(const Dir& dir, std::string_view name, File& out) {
  File file;
  if (std::error_code ec = create(dir, name, file)) return ec;
  HANDLE h = native(file.handle_);
  if (!lock_byte(h, true)) {
    const std::error_code ec = last_error();
    // Nobody else has a use for the empty file.
    (void)delete_on_close(h);
    return ec;
  }
  // Until the lock above was ours, a clean-up could have taken the file for
  // an abandoned one and marked it for deletion; writing on would then lose
  // the message.
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return last_error();
  if (info.DeletePending) return generic(std::errc::no_such_file_or_directory);
  out = std::move(file);
  return {};
}

std::error_code File::open_lock(const Dir& dir, std::string_view name, bool writable, File& out, bool* created) {
  HANDLE h;
  // Windows has no device or FIFO to plant in a directory: a non-directory
  // that is no reparse point is a file.
  const ACCESS_MASK access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
  if (created != nullptr) *created = false;
  if (std::error_code ec =
          open_at(native(dir.handle_), name, access, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, h, created))
    return ec;
  if (std::error_code ec = refuse_reparse_point(h)) return ec;
  BY_HANDLE_FILE_INFORMATION info;
  if (std::error_code ec = attributes_of(h, info)) {
    ::CloseHandle(h);
    return ec;
  }
  // A second name of another file: the sequence number would overwrite it.
  if (info.nNumberOfLinks > 1) {
    ::CloseHandle(h);
    return Refusal::kHardLinked;
  }
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

std::error_code File::open_read(const Dir& dir, std::string_view name, File& out) {
  HANDLE h;
  if (std::error_code ec = open_at(native(dir.handle_), name, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h))
    return ec;
  if (std::error_code ec = refuse_reparse_point(h)) return ec;
  out.close();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

std::error_code File::remove_if_unlocked(const Dir& dir, std::string_view name, bool& removed) {
  removed = false;
  HANDLE h;
  if (std::error_code ec =
          open_at(native(dir.handle_), name, GENERIC_READ | DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h)) {
    // Gone, or already marked for deletion by another clean-up.
    if (is_missing(ec) || ec == std::errc::permission_denied) return {};
    return ec;
  }
  File file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (std::error_code ec = attributes_of(h, info)) return ec;
  if (kind_of(info.dwFileAttributes) != Kind::kFile) return {};
  if (!lock_byte(h, false)) return ::GetLastError() == ERROR_LOCK_VIOLATION ? std::error_code() : last_error();
  // Deleting through our own handle removes exactly the file we locked,
  // never whatever has taken its name since we opened it.
  if (std::error_code ec = delete_on_close(h)) return ec;
  removed = true;
  return {};
}

std::error_code File::lock(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // LockFileEx cannot wait with a time limit; trying again at growing
  // intervals can.
  milliseconds pause{1};
  for (;;) {
    if (lock_byte(native(handle_), false)) return {};
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return last_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return generic(std::errc::timed_out);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds{50});
  }
}

std::error_code File::lock_brief(bool exclusive, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  OVERLAPPED at{};
  at.Offset = kBriefLockOffset;
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  // As lock(): a waiting LockFileEx has no time limit.
  milliseconds pause{1};
  for (;;) {
    if (::LockFileEx(native(handle_), flags, 0, 1, 0, &at)) return {};
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return last_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return generic(std::errc::timed_out);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds{20});
  }
}

void File::unlock_brief() {
  OVERLAPPED at{};
  at.Offset = kBriefLockOffset;
  at.OffsetHigh = kLockOffsetHigh;
  (void)::UnlockFileEx(native(handle_), 0, 1, 0, &at);
}

// Files inherit the ACL of the state root: there is no owner or mode to check.
std::error_code File::stat(Status& out) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (std::error_code ec = attributes_of(native(handle_), info)) return ec;
  out.kind = kind_of(info.dwFileAttributes);
  out.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  out.untrusted.clear();
  // A file deleted while open keeps its name until its last handle closes,
  // marked for deletion.
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(native(handle_), FileStandardInfo, &standard, sizeof standard))
    return last_error();
  out.linked = !standard.DeletePending && info.nNumberOfLinks > 0;
  return {};
}

std::error_code File::read(char* buffer, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!::ReadFile(native(handle_), buffer, want, &n, nullptr)) return last_error();
  got = n;
  return {};
}

std::error_code File::read_at(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    DWORD want = size - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size - got);
    DWORD n = 0;
    if (!::ReadFile(native(handle_), buffer + got, want, &n, &at)) {
      // A read that starts past the end is the end, not a failure.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (n == 0) break;
    got += n;
  }
  return {};
}

std::error_code File::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!::WriteFile(native(handle_), data.data(), chunk, &put, nullptr)) return last_error();
    data.remove_prefix(put);
  }
  return {};
}

std::error_code File::write_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!::WriteFile(native(handle_), data.data(), chunk, &put, &at)) return last_error();
    data.remove_prefix(put);
    offset += put;
  }
  return {};
}

std::error_code File::sync() {
  if (!::FlushFileBuffers(native(handle_))) return last_error();
  return {};
}

// Files and directories inherit the ACL of the state root, whatever the
// umask; and Windows has no file-size limit signal, nor SIGPIPE.
void set_process_defaults() {}

std::error_code protect_standard_streams() {
  // Win32 handles of the files kiv opens never become standard handles;
  // only note which streams the caller left without one.
  const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(streams[i]);
    closed_streams[i] = h == nullptr || h == INVALID_HANDLE_VALUE;
  }
  // The replies on standard error must carry the same bytes on every
  // system; the C runtime's text mode would turn each "\n" into "\r\n".
  (void)_setmode(_fileno(stderr), _O_BINARY);
  return {};
}

bool standard_input_closed() { return closed_streams[0]; }
bool standard_output_closed() { return closed_streams[1]; }

std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return error(ERROR_INVALID_HANDLE);
  DWORD n = 0;
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!::ReadFile(in, buffer, want, &n, nullptr)) {
    // The writing end of a pipe was closed: that is the end of the input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return {};
    return last_error();
  }
  got = n;
  return {};
}

namespace {
std::error_code write_all_to(DWORD stream, std::string_view data) {
  HANDLE out = ::GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return error(ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!::WriteFile(out, data.data(), chunk, &put, nullptr)) return last_error();
    data.remove_prefix(put);
  }
  return {};
}
}  // namespace

std::error_code write_stdout(std::string_view data) { return write_all_to(STD_OUTPUT_HANDLE, data); }

std::error_code write_stderr(std::string_view data) { return write_all_to(STD_ERROR_HANDLE, data); }

// Windows ends a process with no signal a handler could note.
void defer_termination() {}

const char* termination_signal() { return nullptr; }

std::optional<std::filesystem::path> home_directory() {
  // Windows names the user's home USERPROFILE; HOME is a Unix convention that
  // only some shells set.
  DWORD size = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(L"USERPROFILE", value.data(), size));
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

const char* home_variable() { return "USERPROFILE"; }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::error_code wall_clock(std::int64_t& seconds, std::int32_t& nanoseconds) {
  // 100 ns ticks since 1601-01-01, which is 11644473600 s before 1970.
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  seconds = ticks / kTicksPerSecond - kSecondsFrom1601To1970;
  nanoseconds = static_cast<std::int32_t>(ticks % kTicksPerSecond * 100);
  return {};
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(win32::to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Windows owners are not the user ids this names.
std::optional<std::uint32_t> owner_of(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kiv::platform
