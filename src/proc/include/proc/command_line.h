// How a child receives its arguments and environment, as pure functions
// whose rules are tested on every platform: the Windows command line and
// environment block (Windows passes those instead of argv and envp), and a
// word quoted for bash.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace proc {

// Joins `program` and `args` into one command line that the Microsoft C
// runtime splits back into exactly these strings: the program name always in
// quotes (the runtime takes it literally up to the next quote), an argument
// quoted when it is empty or holds a blank or tab, and backslashes doubled
// only where they come before a quote. Text is UTF-8 in and out. Fails with
// errc::invalid_argument when the program holds a quote or any string holds a
// NUL, which no command line can carry.
std::error_code windows_command_line(std::string_view program, const std::vector<std::string>& args, std::string& line);

// The environment block for a child: `inherited` ("NAME=value" entries) with
// every name in `overrides` set to its value, names compared without regard
// to case as Windows does. Entries are sorted by name, ignoring case, as
// CreateProcess expects, each ends in a NUL, and one more NUL ends the block.
// Entries whose name starts with '=' (the per-drive current directories)
// are kept as they are.
std::string windows_environment_block(const std::vector<std::string>& inherited,
                                      const std::vector<std::pair<std::string, std::string>>& overrides);

// `text` as one bash word: in single quotes, a quote written as '\''.
std::string bash_quote(std::string_view text);

}  // namespace proc
