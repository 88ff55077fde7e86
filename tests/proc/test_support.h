// Shared by the golden program's own tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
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

}  // namespace proc
