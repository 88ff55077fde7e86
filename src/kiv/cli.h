// The command line of kiv: parses arguments, runs one command, reports.
#pragma once

#include <string_view>
#include <vector>

namespace kiv {

// Runs the command in `args` (without the program name) and returns the exit
// status: 0 done, 1 failed, 2 usage error or invalid id.
int run(const std::vector<std::string_view>& args);

}  // namespace kiv
