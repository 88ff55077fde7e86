#include <windows.h>

#include <cstdio>

#include "fixture.h"
#include "runner.h"
#include "stop.h"

namespace golden {
namespace {

// The system runs this on a thread of its own, where taking locks and
// removing trees is safe.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      end_all_children();
      remove_all_homes();
      (void)std::fflush(nullptr);
      // The status a program ended by Ctrl-C has.
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    default:
      return FALSE;
  }
}

}  // namespace

void stop_cleanly_on_signals() { (void)::SetConsoleCtrlHandler(on_console_event, TRUE); }

// The console handler runs on a thread of the system's own and acts at once.
void stop_if_asked() {}

}  // namespace golden
