/*
 * Words a child's end for people, and runs a command to its end in one call by driving a Child.
 */
#include "proc/runner.h"

#include "status_text.h"

namespace proc {

std::string Signal::text() const {
  std::string text = "signal " + std::to_string(number);
  if (std::string name = signal_name(number); !name.empty()) text += ", " + name;
  if (core_dumped) text += ", core dumped";
  return text;
}

std::string ExitStatus::value_text() const {
  if (!signal_) return exit_code_text(code_);
  return std::to_string(code_) + " (killed by " + signal_->text() + ")";
}

// A killed child gets no "exit code" prefix, as value_text() then names the signal itself.
std::string ExitStatus::text() const { return signal_ ? value_text() : "exit code " + value_text(); }

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) { return out << status.value_text(); }

std::error_code run_command(const Command& command, RunOutput& output) {
  Child child;
  // A failed start leaves the caller's `output` untouched; after this it is replaced even when
  // error() reports a failure.
  if (std::error_code ec = child.start(command)) return ec;
  (void)child.wait_until(Clock::time_point::max(), false);
  (void)child.leftovers();
  output = std::move(child.output());
  return child.error();
}

}  // namespace proc
