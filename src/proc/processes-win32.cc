// Windows keeps no process groups to read: a child's job ends with its
// last handle, so a run killed outright leaves nothing to end.
#include "proc/processes.h"

namespace proc {

std::optional<ProcessInfo> process_info(long) { return std::nullopt; }

std::vector<ProcessInfo> all_processes() { return {}; }

std::optional<std::string> started_env_value(long, std::string_view) { return std::nullopt; }

bool kill_if_same(const ProcessInfo&) { return false; }

bool descends_from_this_process(long) { return false; }

}  // namespace proc
