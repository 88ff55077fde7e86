#include "byte_sink.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace proc {
namespace {

constexpr size_t kFirstSize = size_t{64} << 10;
constexpr size_t kStep = size_t{2} << 20;
// Past this the room is reserved up to the limit at once. Outputs of a few
// dozen KiB (many runs on many threads, as in the stress test) stay below it,
// so they never reserve the limit each, which a sanitized build pays for.
constexpr size_t kLargeSize = size_t{256} << 10;
// The pipe's size (the runner asks for 1 MiB): a read offered this much
// empties a full pipe at once.
constexpr size_t kLeastRoom = size_t{1} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Only a hint: the whole huge pages inside [p, p + size) may be backed by
// huge pages; a kernel without them ignores it, and so do we.
void advise_huge_pages(void* p, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // The address came from the allocator's mapping and is only advised.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

std::pair<char*, size_t> ByteSink::space() {
  const size_t room = bytes_.size() - used_;
  // Once the room is reserved, a read is offered at least a full pipe, so
  // that one read empties it; below that a read takes what fits.
  if ((room == 0 || (reserved_ && room < kLeastRoom)) && !ready_more()) return {nullptr, 0};
  return {bytes_.data() + used_, bytes_.size() - used_};
}

bool ByteSink::ready_more() {
  try {
    if (bytes_.size() == bytes_.capacity()) {
      // Capacity grows only once every byte of it is taken.
      if (used_ < bytes_.size()) return true;
      make_room();
    }
    bytes_.resize(bytes_.size() + std::min(bytes_.capacity() - bytes_.size(), kStep));
  } catch (const std::bad_alloc&) {
    return used_ < bytes_.size();
  }
  return true;
}

void ByteSink::make_room() {
  if (bytes_.capacity() < kFirstSize) {
    bytes_.reserve(kFirstSize);
  } else if (bytes_.capacity() < kLargeSize) {
    // A few lines more than fit: the string grows as strings do, which
    // copies little at these sizes.
    bytes_.reserve(std::min(limit_, bytes_.capacity() * 2));
  } else if (!reserved_) {
    // A large output: room for all the stream may keep, at once, so the
    // bytes never move again. Where the system will not promise that much
    // address space, the string goes on growing as strings do.
    reserved_ = true;
    try {
      bytes_.reserve(std::min(limit_, size_t{1} << 34));
    } catch (const std::bad_alloc&) {
      bytes_.reserve(bytes_.capacity() * 2);
    }
    advise_huge_pages(bytes_.data(), bytes_.capacity());
  } else {
    bytes_.reserve(bytes_.capacity() * 2);
  }
}

std::string ByteSink::tail(size_t max_bytes) const {
  const size_t n = std::min(max_bytes, used_);
  return bytes_.substr(used_ - n, n);
}

void ByteSink::drain_into(std::string& out) {
  bytes_.resize(used_);
  out = std::move(bytes_);
  bytes_ = std::string();
  used_ = 0;
}

}  // namespace proc
