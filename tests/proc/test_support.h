// Shared by the process layer's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace proc {

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// puts the old value back afterwards. Tests that use it run one at a time.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    old_ = get();
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  // The process environment itself, which the code under test reads and
  // children inherit; the C runtime's putenv cannot set an empty value.
  std::optional<std::string> get() const {
    char buffer[32768];
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableA(name_, buffer, sizeof buffer);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string(buffer, n);
  }
  void set(const std::optional<std::string>& value) {
    ::SetEnvironmentVariableA(name_, value ? value->c_str() : nullptr);
  }
#else
  std::optional<std::string> get() const {
    if (const char* old = std::getenv(name_)) return std::string(old);
    return std::nullopt;
  }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
#endif
  const char* name_;
  std::optional<std::string> old_;
};

// The bytes at [offset, offset + n) of the helper's "write" pattern.
inline std::string pattern_bytes(size_t offset, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + ((offset + i) * 7 + (offset + i) / 65536) % 26);
  return bytes;
}

// The process id the helper's "spawn FILE" wrote, once it is there; 0 when
// it is not there within a minute (a bound for a loaded machine).
inline long read_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 6000; ++i) {
    long pid = 0;
    if (std::ifstream(file) >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Whether process `pid` has ended (POSIX: also one that waits, a zombie,
// for its parent to collect it).
inline bool process_gone(long pid) {
#ifdef _WIN32
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const bool gone = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t after_name = line.rfind(')');
  return after_name + 2 < line.size() && line[after_name + 2] == 'Z';
#endif
}

// Waits for `pid` to end: true when it did within `limit` (by default a
// minute, a bound for a loaded machine; a process that was killed is gone
// in far less).
inline bool wait_until_gone(long pid, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_gone(pid);
}

// A file name for this test process alone.
inline std::filesystem::path unique_temp_file(const std::string& name) {
#ifdef _WIN32
  const unsigned long self = ::GetCurrentProcessId();
#else
  const long self = ::getpid();
#endif
  return std::filesystem::temp_directory_path() / ("proc_test-" + std::to_string(self) + "-" + name);
}

}  // namespace proc
