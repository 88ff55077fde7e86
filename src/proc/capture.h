// What the runners keep of one output stream past Command::capture_limit:
// the count of the bytes dropped and the last kOverflowTailBytes of them, in
// memory of a fixed size however long the child writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "proc/runner.h"

namespace proc {

class OverflowRing {
 public:
  // Space to read into, at most kOverflowTailBytes and never over the last
  // bytes committed. Twice that is held so that a read under way (POSIX
  // reads straight into the ring, outside the lock that tail() takes)
  // writes only where no byte of the last kOverflowTailBytes is.
  std::pair<char*, size_t> space() {
    if (ring_.empty()) ring_.resize(kRingSize);
    return {ring_.data() + head_, std::min(kOverflowTailBytes, kRingSize - head_)};
  }
  // Counts `n` bytes read into the last space() as dropped.
  void commit(size_t n) {
    head_ = (head_ + n) % kRingSize;
    dropped_ += n;
  }
  // Copies `n` bytes in, for a reader that has them in a buffer of its own.
  void append(const char* data, size_t n) {
    while (n > 0) {
      const auto [to, room] = space();
      const size_t take = std::min(n, room);
      std::memcpy(to, data, take);
      commit(take);
      data += take;
      n -= take;
    }
  }

  uint64_t dropped() const { return dropped_; }
  // The last min(max_bytes, dropped(), kOverflowTailBytes) bytes dropped.
  std::string last(size_t max_bytes = kOverflowTailBytes) const {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({max_bytes, dropped_, kOverflowTailBytes}));
    std::string out(n, '\0');
    // The bytes before head_, wrapping round the end.
    const size_t first = std::min(n, head_);
    std::memcpy(out.data() + (n - first), ring_.data() + head_ - first, first);
    std::memcpy(out.data(), ring_.data() + kRingSize - (n - first), n - first);
    return out;
  }

 private:
  static constexpr size_t kRingSize = 2 * kOverflowTailBytes;
  std::string ring_;  // allocated once the limit is reached
  size_t head_ = 0;   // where the next byte goes
  uint64_t dropped_ = 0;
};

// The last `max_bytes` of a stream whose first bytes are `kept` and whose
// rest went to `overflow`. Past the kept part only the overflow's last
// kOverflowTailBytes are known, so at most that many come from there.
template <typename KeptTail>
std::string stream_tail(size_t max_bytes, const OverflowRing& overflow, KeptTail kept_tail) {
  if (overflow.dropped() >= max_bytes || overflow.dropped() >= kOverflowTailBytes) return overflow.last(max_bytes);
  return kept_tail(max_bytes - static_cast<size_t>(overflow.dropped())) + overflow.last();
}

}  // namespace proc
