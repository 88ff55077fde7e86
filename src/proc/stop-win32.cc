#include <windows.h>

#include <atomic>
#include <cstdio>

#include "stop.h"
#include "stop_handle.h"

namespace proc {
namespace {

HANDLE stopped = nullptr;
std::atomic<DWORD> event_taken{~DWORD{0}};
// In event_taken once output_lost() was called: no console event has it.
constexpr DWORD kOutputLost = ~DWORD{0} - 1;

// The system runs this on a thread of its own. It only records the stop; the
// thread waiting for a child sees the event and ends the program. For a
// closing console the system ends the process once the handler returns, so
// the handler waits for that end instead of returning.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      DWORD none = ~DWORD{0};
      (void)event_taken.compare_exchange_strong(none, event);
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

void watch_for_stop() {
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped != nullptr) (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_pending() { return stopped != nullptr && ::WaitForSingleObject(stopped, 0) == WAIT_OBJECT_0; }

std::string stop_name() {
  switch (event_taken.load()) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    case kOutputLost:
      return "the output's reader going away";
    default:
      return "no stop";
  }
}

Event wait_for_event() {
  // Windows tells no suspend and no lost reader apart: only the stop.
  while (stopped == nullptr || ::WaitForSingleObject(stopped, INFINITE) != WAIT_OBJECT_0) {
    // Before watch_for_stop nothing can come.
    ::Sleep(INFINITE);
  }
  return Event::kStop;
}

std::optional<Event> next_event(int timeout_ms) {
  if (stopped == nullptr) return std::nullopt;
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (::WaitForSingleObject(stopped, wait) != WAIT_OBJECT_0) return std::nullopt;
  return Event::kStop;
}

void output_lost() {
  event_taken.store(kOutputLost);
  if (stopped != nullptr) (void)::SetEvent(stopped);
}

void suspend_self() {}

void end_by_stop() {
  (void)std::fflush(nullptr);
  // The status a program ended by Ctrl-C has.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace proc
