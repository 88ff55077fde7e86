/*
 * Writes to standard output or error and reads standard input, with a poll() before each transfer
 * so that a wait can also end for an event. The descriptor from stop_fd() is only polled here, not
 * read, so the event behind it is still there to be taken once a caller gets `interrupted`.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "proc/output.h"
#include "stop_handle.h"

namespace proc {

// `written` is added to and not reset, so the caller sets its start value; after an error it still
// counts the bytes that went out.
std::error_code write_output(Output output, std::string_view bytes, Clock::time_point deadline, bool hear_events,
                             size_t& written) {
  const int fd = output == Output::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  const int events = hear_events ? stop_fd() : -1;
  while (!bytes.empty()) {
    // A pipe that polls writable takes PIPE_BUF bytes without blocking, so
    // no write below ever waits past the deadline or an event.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {events, POLLIN, 0}};
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so 0.3 ms left polls for 1 ms and not 0, which would report timed_out early. A
      // deadline already past gives 0: one look without waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    const int ready = ::poll(fds, events >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {errno, std::system_category()};
    if (ready == 0) return std::make_error_code(std::errc::timed_out);
    if (events >= 0 && fds[1].revents != 0) return std::make_error_code(std::errc::interrupted);
    const ssize_t put = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (put >= 0) {
      bytes.remove_prefix(static_cast<size_t>(put));
      written += static_cast<size_t>(put);
    } else if (errno != EINTR && errno != EAGAIN) {
      return {errno, std::system_category()};
    }
  }
  return {};
}

// Success with `got` at 0 is end of input, given a `size` above 0.
std::error_code read_input(char* buffer, size_t size, size_t& got) {
  got = 0;
  const int events = stop_fd();
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {events, POLLIN, 0}};
    const int ready = ::poll(fds, events >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {errno, std::system_category()};
    // The event first: input that came with it stays unread.
    if (events >= 0 && fds[1].revents != 0) return std::make_error_code(std::errc::interrupted);
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return {};
    }
    if (errno != EINTR && errno != EAGAIN) return {errno, std::system_category()};
  }
}

}  // namespace proc
