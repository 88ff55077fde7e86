#include "runner.h"

namespace proc {

std::error_code run_command(const Command& command, RunOutput& output) {
  Child child;
  if (std::error_code ec = child.start(command)) return ec;
  (void)child.wait_until(Clock::time_point::max(), false);
  output = std::move(child.output());
  return child.error();
}

}  // namespace proc
