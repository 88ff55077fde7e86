// Windows only: UTF-8 <-> UTF-16 at the API boundary, and Win32 error codes
// as std::error_code with the system's own text. Both come from the header
// the tool shares, under the names the runner uses.
#pragma once

#include <windows.h>

#include <system_error>

#include "win32_error.h"

namespace proc {

using win32::to_utf8;
using win32::to_wide;

inline const std::error_category& win32_category() { return win32::error_category(); }
inline std::error_code win32_error(DWORD code) { return win32::error(code); }
inline std::error_code last_win32_error() { return win32::last_error(); }

}  // namespace proc
