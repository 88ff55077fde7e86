// golden_kiv_bless: brings the golden files up to date with what the tool
// does now, after a deliberate change to it.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "supervisor.h"

namespace golden {

// Runs the scenarios of `scenarios` named in `args` (all when none is named) through
// the golden program's own procedure, recording the checks that golden files
// hold instead of making them, and compares those files with what the tool
// gives. `args` are the program's arguments: "--write" (also write the
// files that differ or are missing), "--review" (ask about each case that
// differs, reading the answers from `in`), "--unused" (run nothing, only
// look for files no scenario reads), "--help", and case names. Writes
// nothing at all when the tool fails a check that no golden file holds.
// Returns the program's exit status: 0 when everything is current (or was
// written), 1 when something differs, is unused, or a scenario fails, 2 for
// a usage error. What it finds goes to `out`, its own errors to `err`. Runs
// in flight and homes are known to `supervisor`.
int bless(const std::filesystem::path& project_root, const std::vector<Scenario>& scenarios,
          const std::vector<std::string_view>& args, std::istream& in, std::ostream& out, std::ostream& err,
          Supervisor& supervisor);

}  // namespace golden
