// Windows keeps no parents to follow: a stop's sender is never told apart.
#include "proc/processes.h"

namespace proc {

bool descends_from_this_process(long) { return false; }

}  // namespace proc
