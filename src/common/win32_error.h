// Windows only, shared by kiv and its golden program: Win32 error codes as
// std::error_code with the system's own text, and the UTF-8 <-> UTF-16
// conversions that text and every Win32 path need.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace win32 {

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// UTF-8 as UTF-16; an invalid sequence becomes U+FFFD.
inline std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The C++ library's system_category does not describe Win32 codes with the
// system's text on every toolchain, and a user must see what Windows said.
class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    wchar_t* buffer = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? to_utf8(std::wstring_view(buffer, n)) : "";
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text;
  }

  // Lets portable code compare with std::errc, as it does on POSIX.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return std::errc::permission_denied;
      case ERROR_BAD_EXE_FORMAT:
      case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return std::errc::executable_format_error;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS:
        return std::errc::file_exists;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      default:
        return {code, *this};
    }
  }
};

inline const std::error_category& error_category() {
  static const ErrorCategory category;
  return category;
}

inline std::error_code error(DWORD code) { return {static_cast<int>(code), error_category()}; }
inline std::error_code last_error() { return error(::GetLastError()); }

}  // namespace win32
