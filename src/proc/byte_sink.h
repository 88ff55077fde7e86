// Where the POSIX runner collects one output stream of a child.
//
// Why not a std::string that grows as it goes: bench/run captures 256 MiB
// on standard error (bench/loud_tool) and holds the runner to 1.1 times the
// output in peak memory, and to 1.5 times the time of a loop that only
// drains the same pipes into one reused buffer. A string that grows peaks
// at about twice the output while it reallocates and copies, and every
// fresh 4 KiB page costs a fault, which is dear under virtualisation; bytes
// gathered elsewhere and copied into a string at the end pass through
// memory twice. So the bytes are read straight into the one string the
// caller gets: the first 64 KiB on the heap (almost every child writes a
// line or two, and heap memory is reused from one run to the next without a
// system call or a page fault), then growing as strings do up to 256 KiB
// (which copies little), and past that into a string whose capacity is
// reserved up to the capture limit at once (address space only: a page is
// backed once it is written), advised to use huge pages (512 pages a
// fault). Room is made ready 2 MiB at a time, so that each stretch is
// zeroed and then read into while it is still in the cache, and a read is
// always offered a whole pipe's worth: a read that gets only the end of a
// stretch leaves the pipe half full and costs another poll and read.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace proc {

class ByteSink {
 public:
  // Keeps at most `limit` bytes (the caller reads no more into it).
  void set_limit(size_t limit) { limit_ = limit; }

  // Space to read into; empty only when memory ran out.
  std::pair<char*, size_t> space();
  // Counts `n` bytes written into the last space() as taken.
  void commit(size_t n) { used_ += n; }
  // How many bytes were taken, and the last `max_bytes` of them.
  size_t size() const { return used_; }
  std::string tail(size_t max_bytes) const;
  // Moves everything into `out`.
  void drain_into(std::string& out);

 private:
  // Makes more room to read into; false when there is none and no memory
  // for more.
  bool ready_more();
  // Grows the capacity, once all of it is taken.
  void make_room();

  std::string bytes_;  // the bytes taken, then those made ready to read into
  size_t used_ = 0;
  size_t limit_ = static_cast<size_t>(-1);
  bool reserved_ = false;  // the room up to the limit was asked for
};

}  // namespace proc
