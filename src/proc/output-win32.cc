/*
 * Plain blocking WriteFile and ReadFile on the standard handles; the deadline and the event flag
 * are unnamed parameters here and have no effect on a wait.
 */
#include <windows.h>

#include <algorithm>

#include "proc/output.h"

namespace proc {

std::error_code write_output(Output output, std::string_view bytes, Clock::time_point, bool, size_t& written) {
  HANDLE handle = ::GetStdHandle(output == Output::kStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD put = 0;
    // Capped before the cast: a size of exactly 4 GiB would become 0 as a DWORD, and the loop
    // would make no progress.
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(handle, bytes.data(), size, &put, nullptr)) {
      const DWORD error = ::GetLastError();
      // A pipe whose reader has gone, as POSIX tells it.
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return std::make_error_code(std::errc::broken_pipe);
      return {static_cast<int>(error), std::system_category()};
    }
    bytes.remove_prefix(put);
    written += put;
  }
  return {};
}

// One call reads at most 1 MiB, whatever `size` is. Success with `got` at 0 stands for end of
// input, which a closed pipe also gives.
std::error_code read_input(char* buffer, size_t size, size_t& got) {
  got = 0;
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    // A pipe whose writer has gone is the end of input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {};
    return {static_cast<int>(error), std::system_category()};
  }
  got = n;
  return {};
}

}  // namespace proc
