// Windows keeps no process groups to read: a child's job ends with its
// last handle, so a run killed outright leaves nothing to end.
#include "proc/processes.h"

namespace proc {

std::optional<ProcessInfo> process_info(long) { return std::nullopt; }

std::vector<ProcessInfo> all_processes() { return {}; }

std::vector<long> end_groups_of_dead_run(const std::map<long, uint64_t>&) { return {}; }

}  // namespace proc
