// The program's own standard streams, never held by them: a reader that
// does not read holds a write no longer than the caller's deadline, a reader
// that has gone is an error, and an event from outside (see stop.h) can be
// heard while a write or a read waits.
#pragma once

#include <string_view>
#include <system_error>

#include "runner.h"

namespace proc {

enum class Output { kStdout, kStderr };

// Writes `bytes` to `output` and adds to `written` how many went out. Waits
// for a reader that does not read until `deadline` at most, then fails with
// timed_out; a reader that has gone is broken_pipe. With `hear_events` it
// also returns, with interrupted, as soon as an event from outside comes
// (or wake_every_waiter() was called): the caller asks next_event(). The C
// library's buffers for the streams are not touched: what they hold is the
// caller's to write first. Windows: writes until done or failed, hearing
// nothing (a pipe or console there has no plain wait with a limit).
std::error_code write_output(Output output, std::string_view bytes, Clock::time_point deadline, bool hear_events,
                             size_t& written);

// Reads what standard input holds now into `buffer`, waiting until
// something comes: `got` bytes, 0 at the end of input. Returns interrupted,
// having read nothing, as soon as an event from outside comes (or
// wake_every_waiter() was called), so that a person's next line is never
// taken for an answer to a question a stop has made moot. Windows: reads,
// hearing nothing.
std::error_code read_input(char* buffer, size_t size, size_t& got);

}  // namespace proc
