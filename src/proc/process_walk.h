// The one walk over /proc that the POSIX runner and processes-posix.cc
// share; the library's own.
#pragma once

#include <vector>

namespace proc {

// The ids of every process there is, from one pass over /proc, in the
// order the directory lists them; empty without /proc.
std::vector<long> all_pids();

// This user's processes in group `pgid` that still run: one that has ended
// and waits for its parent to collect it (a zombie) is left out, as there
// is nothing of it to end.
std::vector<long> running_members_of_group(long pgid);

}  // namespace proc
