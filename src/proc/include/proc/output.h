// Writing to the program's own standard output and standard error without
// ever being held by them: a reader that does not read holds a write no
// longer than the caller's deadline, a reader that has gone is an error, and
// an event from outside (see stop.h) can be heard while the write waits.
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
// (or a stop has begun): the caller asks next_event() and goes on. The C
// library's buffers for the streams are not touched: what they hold is the
// caller's to write first. Windows: writes until done or failed, hearing
// nothing (a pipe or console there has no plain wait with a limit).
std::error_code write_output(Output output, std::string_view bytes, Clock::time_point deadline, bool hear_events,
                             size_t& written);

}  // namespace proc
