// The report of a failure, and the parts of it a person can act on without
// a debugger. Every byte the tool wrote, and every path, is shown escaped
// (text.h), and every part is bounded whatever the tool did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "golden.h"
#include "proc/runner.h"
#include "run.h"
#include "stream_view.h"

namespace golden {

class Failure;
struct Mismatch;

// Both values of a failed equality, the actual one as the left.
std::string values_mismatch(std::string_view actual, std::string_view expected);

// Both byte sequences around where they first differ, with that place.
// `actual_written` is how many bytes the tool wrote, when more than the
// `actual` kept of them.
std::string bytes_mismatch(std::string_view actual, std::string_view expected, uint64_t actual_written = 0);

// How the tool's value differs from its golden file's, rendered from the
// mismatch: both exit codes as values; both byte sequences where they first
// differ, and a diff; or, through masks, the golden line that did not match
// and the tool's lines around the one it was held against. `tool_stdout` is the
// tool's standard output, of which it wrote `written` bytes in all (0: all
// were kept).
std::string mismatch_text(const Mismatch& mismatch, std::string_view tool_stdout, uint64_t written = 0);

// Where the golden file of a failure lies, relative to the project root,
// and the command that writes the tool's value into it, runnable from any
// directory.
std::string how_to_accept(const std::filesystem::path& project_root, const GoldenFile& file,
                          std::string_view case_name);

// The lines of `golden` and `actual` as a unified diff a reviewer reads:
// "-" the golden line, "+" the tool's, " " both, three lines of context
// around each change, invisible bytes made visible as in the framed streams.
// A long difference is cut after its first 40 lines, and each side is read
// up to its first MiB.
std::string unified_diff(std::string_view golden, std::string_view actual);

// What lies below `home / dir`, as paths relative to `home` (a directory
// with a trailing "/", a link with its target), sorted: at most
// kListedEntries of them, nothing deeper than kListedDepth levels below
// `dir`, and at most kVisitedEntries looked at; a line says what was left
// out. When `dir` cannot be looked at, says so and why, blaming nobody.
inline constexpr size_t kListedEntries = 40;
inline constexpr size_t kListedDepth = 8;
inline constexpr size_t kVisitedEntries = 20000;
std::string tree_listing(const std::filesystem::path& home, const std::filesystem::path& dir);

// The command as a line a person can paste into bash: the variables it sets,
// then the program and its arguments, each quoted as shell_word() quotes.
std::string shell_line(const proc::Command& command);

// Shell lines that rebuild the home from `files` (it is removed when the
// scenario ends) and rerun the commands of `runs` in it, saying where bash
// would run one that the system refused to start.
std::string reproduce_by_hand(const std::filesystem::path& home, const std::vector<HomeFile>& files,
                              const std::vector<Run>& runs);

// How a run ended, as a value beside another ("3", "-1 (killed by signal
// 11, SIGSEGV)", "139 (bash's status: the pipeline's last command was
// killed by signal 11, SIGSEGV)") and for a sentence ("exit code 3", ...).
std::string status_value_text(const Run& run);
std::string status_text(const Run& run);

// One run as a report shows it: its command, where its program came from,
// how it ended, and its streams (standard output only where the run shows
// it), each through show_stream().
std::string run_text(const Run& run);

// The report of `failure` in the scenario that `record` describes: its
// message, a failed step before the main run, its details, then what the
// tool did (how each run ended and its output) and how to redo it by hand.
std::string failure_report(const RunRecord& record, const Failure& failure);

}  // namespace golden
