// golden_kiv_bless: brings the golden files up to date with what the tool
// does now, after a deliberate change to it.
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

namespace golden {

// Runs every scenario as the golden program does and compares the main run
// with its golden files. `args` are the program's options: none (report the
// differences), "--write" (also write the files that differ) or "--help".
// Writes nothing at all when the tool fails a check that is no golden file.
// Returns the program's exit status: 0 when everything is current (or was
// written), 1 when something differs or a scenario fails, 2 for a usage
// error.
int bless(const std::filesystem::path& project_root, const std::vector<std::string_view>& args, std::ostream& out);

}  // namespace golden
