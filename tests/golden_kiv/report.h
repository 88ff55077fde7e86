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
#include "proc/runner.h"

namespace golden {

class Failure;
class ScenarioRun;

// A stream as far as it is known: its first bytes, and, when not all of it
// was kept, its last bytes; `total` is how many it has in all. What lies
// between the two was not kept.
struct StreamBytes {
  std::string_view head;  // from the stream's start
  std::string_view last;  // the stream's end, when its middle was not kept
  uint64_t total = 0;

  static StreamBytes whole(std::string_view bytes) { return {bytes, {}, bytes.size()}; }
  // Of a stream still being written: its last bytes alone.
  static StreamBytes ending(std::string_view last, uint64_t total) { return {{}, last, total}; }
  // What the runner kept of a stream (see proc::Overflow).
  static StreamBytes kept(std::string_view bytes, const proc::Overflow& overflow) {
    return {bytes, overflow.last, bytes.size() + overflow.dropped};
  }
};

// Which lines of a stream to show: the first `first` and the last `last`,
// all of them when that leaves out only a few; or, with `from` set, the
// lines [from, to] (counted from 0) of the head.
struct Lines {
  size_t first = 0;
  size_t last = 0;
  std::optional<size_t> from;
  size_t to = 0;

  static Lines ends(size_t n) { return {n, n, std::nullopt, 0}; }
  static Lines tail(size_t n) { return {0, n, std::nullopt, 0}; }
  static Lines range(size_t from, size_t to) { return {0, 0, from, to}; }
};

// The one view of a stream: a heading with its size, then the lines that
// `lines` names, each behind a margin ("    | ") with its invisible bytes
// made visible, a long line cut, and a line for each stretch left out
// saying how many lines and bytes it holds (or bytes alone, where the lines
// were not kept). Linear in the bytes it is given.
std::string show_stream(std::string_view label, const StreamBytes& bytes, const Lines& lines);

// Both values of a failed equality, the actual one as the left.
std::string values_mismatch(std::string_view actual, std::string_view expected);

// Both byte sequences around where they first differ, with that place.
std::string bytes_mismatch(std::string_view actual, std::string_view expected);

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

// Shell lines that rebuild the home from `files` (it is removed when the
// scenario ends) and rerun `commands` in it.
std::string reproduce_by_hand(const std::filesystem::path& home, const std::vector<HomeFile>& files,
                              const std::vector<proc::Command>& commands);

struct Run;

// One run as a report shows it: its command, where its program came from,
// how it ended, and its streams (standard output only where the run shows
// it), each through show_stream().
std::string run_text(const Run& run);

// The report of `failure` in `run`: its message, a failed step before the
// main run, its details, then what the tool did (how each run ended and its
// output) and how to redo it by hand.
std::string failure_report(const ScenarioRun& run, const Failure& failure);

}  // namespace golden
