#include "byte_sink.h"

#include <sys/mman.h>

#include <algorithm>

namespace proc {
namespace {

constexpr size_t kFirstBlockSize = size_t{64} << 10;
constexpr size_t kBlockSize = size_t{8} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Only a hint: the whole huge pages inside [p, p + size) may be backed by
// huge pages; a kernel without them ignores it, and so do we.
void advise_huge_pages(void* p, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // The address came from mmap and goes back to the kernel as it was.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

ByteSink::~ByteSink() {
  for (Block& b : blocks_) release(b);
}

std::pair<char*, size_t> ByteSink::space() {
  if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
    if (blocks_.empty()) {
      first_ = std::make_unique_for_overwrite<char[]>(kFirstBlockSize);
      blocks_.push_back({first_.get(), kFirstBlockSize, 0});
    } else {
      // An anonymous mapping takes -1 for its descriptor, as POSIX asks.
      // cppcheck-suppress invalidFunctionArg
      void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return {nullptr, 0};
      advise_huge_pages(p, kBlockSize);
      blocks_.push_back({static_cast<char*>(p), kBlockSize, 0});
    }
  }
  Block& b = blocks_.back();
  return {b.data + b.used, b.size - b.used};
}

void ByteSink::commit(size_t n) {
  blocks_.back().used += n;
  total_ += n;
}

std::string ByteSink::tail(size_t max_bytes) const {
  std::string out(std::min(max_bytes, total_), '\0');
  size_t left = out.size();
  for (auto b = blocks_.rbegin(); b != blocks_.rend() && left > 0; ++b) {
    const size_t n = std::min(left, b->used);
    left -= n;
    out.replace(left, n, b->data + b->used - n, n);
  }
  return out;
}

void ByteSink::drain_into(std::string& out) {
  out.clear();
  out.reserve(total_);
  if (total_ >= kBlockSize) advise_huge_pages(out.data(), out.capacity());
  for (Block& b : blocks_) {
    out.append(b.data, b.used);
    release(b);
  }
  blocks_.clear();
  total_ = 0;
}

void ByteSink::release(Block& b) {
  if (b.data == first_.get()) {
    first_.reset();
  } else {
    ::munmap(b.data, b.size);
  }
}

}  // namespace proc
