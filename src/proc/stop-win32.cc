#include <windows.h>

#include <atomic>
#include <mutex>

#include "proc/stop.h"
#include "stop_handle.h"

namespace proc {
namespace {

// Set by the console handler when an event comes; the runner waits on it.
HANDLE stopped = nullptr;
// The console event that came, until a caller takes it.
std::atomic<DWORD> event_came{~DWORD{0}};

// The one record of a stop under way: set once, by the first caller to take
// one.
std::mutex take_mutex;
std::optional<Stop> taken;
std::atomic<bool> begun{false};

bool take(const Stop& stop) {
  std::lock_guard lock(take_mutex);
  if (taken) return false;
  taken = stop;
  begun.store(true);
  return true;
}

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
  // Windows tells of no suspend; a lost reader shows as a failed write
  // (take_lost_reader).
  if (stopped == nullptr || begun.load()) return std::nullopt;
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (::WaitForSingleObject(stopped, wait) != WAIT_OBJECT_0) return std::nullopt;
  const Stop stop{Stop::Cause::kSignal, static_cast<int>(event_came.load())};
  if (!take(stop)) return std::nullopt;
  return Event{Event::Kind::kStop, stop};
}

std::optional<Stop> take_lost_reader() {
  const Stop stop{Stop::Cause::kLostReader, 0};
  if (!take(stop)) return std::nullopt;
  // Every wait wakes and sees that a stop is under way.
  if (stopped != nullptr) (void)::SetEvent(stopped);
  return stop;
}

std::optional<Stop> stop_begun() {
  if (!begun.load()) return std::nullopt;
  std::lock_guard lock(take_mutex);
  return taken;
}

void suspend_self() {}

void end_by_stop() {
  // No flush of the C library's streams: one may wait on a console that
  // nobody reads. The status a program ended by Ctrl-C has.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace proc
