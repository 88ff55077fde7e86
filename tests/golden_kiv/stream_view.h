// The one view of a stream of bytes a tool wrote: its first and last lines,
// or the lines around a place, behind a margin, with every invisible byte
// made visible and every part bounded. The report, the notices, the stop's
// lines and golden_kiv_bless all show streams through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proc/runner.h"

namespace golden {

// How much of one line is shown; a stream without line breaks is one line.
inline constexpr size_t kMaxLineBytes = 400;

// A stream as far as it is known: its first bytes, and, when not all of it
// was kept, its last bytes; `total` is how many it has in all. What lies
// between the two (or, with no last bytes, after the first) was not kept.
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

// Where a long line is cut for showing: at most kMaxLineBytes, never inside
// a UTF-8 sequence.
size_t cut_point(std::string_view line);

}  // namespace golden
