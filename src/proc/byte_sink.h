// Where the POSIX runner collects one output stream of a child.
//
// Why not a std::string that grows: bench/run captures 256 MiB on standard
// error (bench/loud_tool) and holds the runner to 1.1 times the output in
// peak memory and to well under Python's subprocess in time. A growing
// string peaks at about twice the output while it reallocates and copies,
// and every fresh 4 KiB page costs a fault, which is dear under
// virtualisation. So a large output goes into blocks mapped straight from
// the kernel, advised to use huge pages (512 pages a fault), each released
// as soon as it has been copied out; the peak is the output plus one block.
// The first block comes from the heap instead: almost every child writes a
// line or two, and heap memory is reused from one run to the next without a
// system call or a page fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace proc {

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink();

  // Space to read into; empty only when memory ran out.
  std::pair<char*, size_t> space();
  // Counts `n` bytes written into the last space() as taken.
  void commit(size_t n);
  // How many bytes were taken, and the last `max_bytes` of them.
  size_t size() const { return total_; }
  std::string tail(size_t max_bytes) const;
  // Moves everything into `out`, releasing each block once it is copied.
  void drain_into(std::string& out);

 private:
  struct Block {
    char* data;
    size_t size;
    size_t used;
  };
  void release(Block& b);

  std::unique_ptr<char[]> first_;
  std::vector<Block> blocks_;
  size_t total_ = 0;
};

}  // namespace proc
