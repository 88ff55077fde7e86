#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace kiv::platform {
namespace {

// Win32 error codes as error_codes that print the system's own text and
// compare equal to the std::errc values the store checks for.
class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    char* buffer = nullptr;
    DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text(buffer != nullptr ? buffer : "", n);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text;
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return std::errc::permission_denied;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      default:
        return {code, *this};
    }
  }
};

std::error_code error(DWORD code) {
  static const Win32Category category;
  return {static_cast<int>(code), category};
}

std::error_code last_error() { return error(::GetLastError()); }

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Every lock covers one byte far beyond any message, never the data itself:
// Windows locks are mandatory, and a lock over the contents would make a
// reader's ReadFile fail between the writer's rename and its close.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool lock(HANDLE file, bool wait) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

// Everything shares delete and rename: a finished message is renamed while
// its writer still holds it, and clean-up deletes through its own handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The tool's replies on standard error must carry the same bytes on every
// system; the C runtime's text mode would turn each "\n" into "\r\n".
const int kStderrBinary = _setmode(_fileno(stderr), _O_BINARY);

}  // namespace

void File::close() {
  if (handle_ != -1) ::CloseHandle(native(handle_));
  handle_ = -1;
}

std::error_code File::create_locked(const std::filesystem::path& path, File& out) {
  (void)kStderrBinary;
  File file;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  if (!lock(h, true)) return last_error();
  // Until the lock above was ours, a clean-up could have taken the file for
  // an abandoned one and marked it for deletion; writing on would then lose
  // the message.
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return last_error();
  if (info.DeletePending) return std::make_error_code(std::errc::no_such_file_or_directory);
  out = std::move(file);
  return {};
}

std::error_code File::open_locked(const std::filesystem::path& path, File& out) {
  File file;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  if (!lock(h, true)) return last_error();
  out = std::move(file);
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

std::error_code File::sync() {
  if (!::FlushFileBuffers(native(handle_))) return last_error();
  return {};
}

std::error_code create_file(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  ::CloseHandle(h);
  return {};
}

std::error_code sync_directory(const std::filesystem::path&) {
  // Windows has no directory fsync (FlushFileBuffers on a directory needs
  // rights a user lacks). NTFS journals its directory entries, and renames
  // are made with MOVEFILE_WRITE_THROUGH, which returns once they are durable.
  return {};
}

std::error_code rename_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

std::error_code remove_if_unlocked(const std::filesystem::path& path, bool& removed) {
  removed = false;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Gone, or already marked for deletion by another clean-up.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_ACCESS_DENIED) return {};
    return error(code);
  }
  std::error_code ec;
  if (!lock(h, false)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) ec = last_error();
  } else {
    // Deleting through our own handle removes exactly the file we locked,
    // never whatever has taken its name since we opened it.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
      removed = true;
    else
      ec = last_error();
  }
  ::CloseHandle(h);
  return ec;
}

std::error_code read_stdin(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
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

std::error_code write_stdout(std::string_view data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return error(ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!::WriteFile(out, data.data(), chunk, &put, nullptr)) return last_error();
    data.remove_prefix(put);
  }
  return {};
}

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

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the converted terminating NUL
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace kiv::platform
