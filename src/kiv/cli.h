// The command line of kiv: parses arguments, runs one command, and formats
// what the store returns for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Runs the command in `args` (without the program name) and returns the exit
// status: 0 done, 1 failed, 2 usage error or invalid id, 3 done but not
// durably (see docs/kiv.md).
int run(const std::vector<std::string_view>& args);

// A message as read prints it: the line "From <sender> <time> <length>", the
// body, a line break.
std::string frame(std::string_view sender, std::int64_t unix_ns, std::string_view body);

// `unix_ns` as ISO-8601 UTC with nanoseconds, e.g. 2024-05-06T07:08:09.000000001Z.
std::string utc_time(std::int64_t unix_ns);

}  // namespace kiv
