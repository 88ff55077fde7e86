/*
 * Implements the system calls behind system_io.h with Win32's wide-character functions: UTF-16
 * goes to the system, UTF-8 comes back to the caller. env_text() narrows what env_value()
 * classifies, and both path_text() and command_text() build on path_utf8(). The file functions
 * leave their loops by break, so the handle is closed after a failed transfer too.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "proc/win32_text.h"
#include "system_io.h"
#include "text.h"

namespace golden {

using proc::last_win32_error;
using proc::to_utf8;
using proc::to_wide;

const std::string_view kExecutableExtension = ".exe";

EnvValue env_value(const char* name) {
  // Read from the process environment itself, not the C runtime's copy,
  // which misses changes made through SetEnvironmentVariableW.
  std::wstring wide_name = to_wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // Zero alone does not mean unset; the error was cleared beforehand so that a stale code cannot
  // decide this.
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    return {EnvValue::kText, {}};
  }
  std::wstring value(size, L'\0');
  // For "abc" the first call gives 4, counting the terminator, and this one 3, so the resize drops
  // the terminator.
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  // Only text that is valid UTF-16 counts; an unpaired surrogate is refused.
  if (!value.empty() && ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                              static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr) == 0) {
    // An empty value must skip the conversion, which returns 0 for zero length as well.
    return {EnvValue::kNotText, {}};
  }
  return {EnvValue::kText, to_utf8(value)};
}

std::optional<std::string> env_text(const char* name) {
  EnvValue value = env_value(name);
  if (value.kind != EnvValue::kText) return std::nullopt;
  return std::move(value.text);
}

std::string path_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string path_text(const std::filesystem::path& path) { return escaped(path_utf8(path), Escaping::kOneLine); }

std::string command_text(const std::filesystem::path& path) { return path_utf8(path); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  // A failed open leaves the caller's bytes untouched; a failed read leaves what arrived before
  // it.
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

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  while (!bytes.empty()) {
    DWORD put = 0;
    // WriteFile takes a DWORD, to which 4 GiB would cast as 0; capped, 2.5 GiB goes out in at
    // least three writes.
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), size, &put, nullptr)) {
      ec = last_win32_error();
      break;
    }
    bytes.remove_prefix(put);
  }
  // Closes in every case, but an earlier write error wins over one from closing.
  if (!::CloseHandle(file) && !ec) ec = last_win32_error();
  return ec;
}

// The console handler's thread hears a stop there whatever the program
// writes; the streams stay as they are.
bool route_standard_streams(const StreamWriter&) { return false; }

}  // namespace golden
