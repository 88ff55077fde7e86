#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "proc/processes.h"

namespace proc {
namespace {

// The parent of `pid`, as /proc/PID/stat says; nothing when it is gone.
std::optional<long> parent_of(long pid) {
  // Plain system calls: the stop that asks is in a hurry.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields
  // after it start at the last ')' (the state, then the parent's pid).
  const std::string_view line(buf, static_cast<size_t>(got));
  const size_t after_name = line.rfind(')');
  if (after_name == std::string_view::npos) return std::nullopt;
  // " S 1234 ...": a blank, the state letter, a blank, the parent's pid.
  const std::string_view fields = line.substr(after_name + 1);
  if (fields.size() < 4 || fields[0] != ' ' || fields[2] != ' ') return std::nullopt;
  long parent = 0;
  const auto [end, ec] = std::from_chars(fields.data() + 3, fields.data() + fields.size(), parent);
  if (ec != std::errc() || end == fields.data() + 3) return std::nullopt;
  return parent;
}

}  // namespace

bool descends_from_this_process(long pid) {
  // Deeper than any tree a tool makes, and a bound on a chain that changes
  // while it is read.
  constexpr int kMaxAncestors = 64;
  const long self = static_cast<long>(::getpid());
  for (int i = 0; i < kMaxAncestors && pid > 1; ++i) {
    const std::optional<long> parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == self) return true;
    pid = *parent;
  }
  return false;
}

}  // namespace proc
