#include <windows.h>

#include <atomic>

#include "proc/stop.h"
#include "stop_handle.h"

namespace proc {
namespace {

// Set by the console handler when an event comes, and by
// wake_every_waiter(); the runner waits on it.
HANDLE stopped = nullptr;
// The console event that came, until a caller takes it.
std::atomic<DWORD> event_came{~DWORD{0}};

// The system runs this on a thread of its own. It only records the stop; the
// thread waiting for a child sees the event and carries it out. For a
// closing console the system ends the process once the handler returns, so
// the handler waits for that end instead of returning.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      DWORD none = ~DWORD{0};
      (void)event_came.compare_exchange_strong(none, event);
      (void)::SetEvent(stopped);
      if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void* stop_event() { return stopped; }

Stop Stop::lost_reader() { return {Cause::kLostReader, 0, 0}; }

std::string Stop::name() const {
  if (cause == Cause::kLostReader) return "the output's reader going away";
  switch (static_cast<DWORD>(signal)) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    default:
      return "a console event";
  }
}

void watch_for_stop() {
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped != nullptr) (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::optional<Event> next_event(int timeout_ms) {
  // Windows tells of no suspend; a lost reader shows as a failed write.
  if (stopped == nullptr) return std::nullopt;
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (::WaitForSingleObject(stopped, wait) != WAIT_OBJECT_0) return std::nullopt;
  const DWORD event = event_came.exchange(~DWORD{0});
  if (event == ~DWORD{0}) return std::nullopt;  // woken, or another caller took it
  return Event{Event::Kind::kStop, {Stop::Cause::kSignal, static_cast<int>(event), 0}};
}

void wake_every_waiter() {
  if (stopped != nullptr) (void)::SetEvent(stopped);
}

void suspend_self() {}

void end_by(const Stop&) {
  // No flush of the C library's streams: one may wait on a console that
  // nobody reads. The status a program ended by Ctrl-C has.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace proc
