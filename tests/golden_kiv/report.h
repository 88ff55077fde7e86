// The parts of a failure report a person can act on without a debugger.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "proc/runner.h"

namespace golden {

// Both values of a failed equality, the actual one as the left.
std::string values_mismatch(std::string_view actual, std::string_view expected);

// Both byte sequences with invisible bytes made visible, their sizes, and
// where they first differ; long ones are cut to the lines around that place.
std::string bytes_mismatch(std::string_view actual, std::string_view expected);

// The lines of `golden` and `actual` as a unified diff a reviewer reads:
// "-" the golden line, "+" the tool's, " " both, three lines of context
// around each change, invisible bytes made visible as in the framed streams.
// A very long difference is cut after its first lines.
std::string unified_diff(std::string_view golden, std::string_view actual);

// One output stream, framed line by line with invisible bytes made visible;
// a long one is cut to its first and last lines, saying what was left out.
std::string stream_excerpt(std::string_view label, std::string_view bytes);

// The last lines of a stream that is still being written: `tail` holds its
// last bytes, `total` how many it has in all. Framed as stream_excerpt
// frames a stream, with what came before left out.
std::string stream_tail(std::string_view label, std::string_view tail, size_t total);

// Every entry below `home / dir`, as paths relative to `home` (a directory
// with a trailing "/", a link with its target), sorted; at most `limit`,
// then how many more there are.
std::string tree_listing(const std::filesystem::path& home, const std::filesystem::path& dir, size_t limit = 50);

// Shell lines that rebuild the home from `files` (it is removed when the
// scenario ends) and rerun `commands` in it.
std::string reproduce_by_hand(const std::filesystem::path& home, const std::vector<HomeFile>& files,
                              const std::vector<proc::Command>& commands);

}  // namespace golden
