// What a stop says of where it came from.
#include "proc/processes.h"
#include "supervisor.h"

namespace golden {

std::string Supervisor::stop_cause_text(const proc::Stop& stop) const {
  std::string text = stop.name();
  if (stop.sender <= 0) return text;
  text += " from pid " + std::to_string(stop.sender);
  // Read right after the signal was heard: a sender that has ended since
  // cannot be told, and is named by its pid alone.
  if (!proc::descends_from_this_process(stop.sender)) return text;
  // A tool that signals its parent, or `pkill -f kiv`, which matches this
  // program's name too: the user did not stop it.
  for (const RunInFlight* run : runs_) {
    if (run->child->pid() == stop.sender) return text + ", the tool itself (" + run->scenario + ", " + run->label + ")";
  }
  return text + ", a process the tool started";
}

}  // namespace golden
