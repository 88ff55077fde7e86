#include <windows.h>

#include <atomic>
#include <random>
#include <string>

#include "proc/temp_dir.h"
#include "proc/win32_text.h"

namespace proc {

TempBase temp_base() {
  // GetTempPathW: TMP, then TEMP, then the user's profile or the Windows
  // directory.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  std::filesystem::path path = n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : ".";
  // GetTempPathW passes a relative TMP on as it is.
  std::error_code ec;
  if (std::filesystem::path absolute = std::filesystem::absolute(path, ec); !ec) path = absolute;
  for (const wchar_t* name : {L"TMP", L"TEMP"}) {
    if (::GetEnvironmentVariableW(name, nullptr, 0) > 1) return {path, to_utf8(name)};
  }
  return {path, "the system default"};
}

std::filesystem::path unique_temp_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}() ^ ::GetCurrentThreadId()};
  return temp_base().path / (to_wide(prefix) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(counter++) + L"-" + std::to_wstring(random() & 0xffffff));
}

std::error_code make_private_temp_dir(std::string_view prefix, std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = unique_temp_name(prefix);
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

}  // namespace proc
