#include <windows.h>

#include <atomic>
#include <random>

#include "platform.h"
#include "win32_text.h"

namespace golden {

const std::string_view kExecutableExtension = ".exe";

std::error_code make_private_temp_dir(std::filesystem::path& dir) {
  std::error_code ec;
  // GetTempPathW: TMP, then TEMP, then the user's profile. The default lies
  // in the user's own profile, whose access list already keeps others out,
  // and a new directory inherits it.
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return ec;
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}() ^ ::GetCurrentThreadId()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id and counter keep concurrent scenarios apart; the random
    // part, other programs that guess names in the same place.
    std::wstring name = L"golden_kiv-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
                        L"-" + std::to_wstring(random() & 0xffffff);
    std::filesystem::path candidate = base / name;
    // CreateDirectoryW fails when the name exists, so the directory is ours.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      dir = candidate;
      return {};
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return win32_error(error);
  }
  return win32_error(ERROR_ALREADY_EXISTS);
}

std::optional<std::string> env_text(const char* name) {
  // Read from the process environment itself, not the C runtime's copy,
  // which misses changes made through SetEnvironmentVariableW.
  std::wstring wide_name = to_wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  // Only text that is valid UTF-16 counts; an unpaired surrogate is refused.
  if (!value.empty() && ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                              static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr) == 0) {
    return std::nullopt;
  }
  return to_utf8(value);
}

std::string path_text(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string command_text(const std::filesystem::path& path) { return path_text(path); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  bytes.clear();
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) {
      ec = last_win32_error();
      break;
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  ::CloseHandle(file);
  return ec;
}

}  // namespace golden
