#include "kml/text_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kavrel::kml {
namespace {

// Blocks this large or larger are mapped on their own, aligned to it and
// advised to use huge pages (its size on x86-64 and on most arm64 kernels);
// smaller ones come from malloc.
constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

std::size_t roundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// Whether the kernel takes MADV_POPULATE_WRITE; cleared the first time it
// refuses the advice as unknown.
std::atomic<bool> populateWorks{true};

char* mapAligned(std::size_t size) {
  // One extra unit of address space, so that an aligned stretch of `size`
  // lies inside; the rest is unmapped again.
  std::size_t span = size + kLargeBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    return nullptr;
  }
  auto* start = static_cast<char*>(raw);
  std::size_t head =
      (kLargeBlock - reinterpret_cast<std::uintptr_t>(raw) % kLargeBlock) % kLargeBlock;
  char* data = start + head;
  if (head > 0) {
    ::munmap(start, head);
  }
  if (kLargeBlock > head) {
    ::munmap(data + size, kLargeBlock - head);
  }
  // Fewer, larger pages: the kernel's cost of first touching a page is paid
  // once per 2 MiB instead of once per 4 KiB. The advice is only advice; a
  // kernel without transparent huge pages refuses it, and small pages serve.
#ifdef MADV_HUGEPAGE
  ::madvise(data, size, MADV_HUGEPAGE);
#endif
  return data;
}

}  // namespace

TextStore::~TextStore() {
  for (const Block& block : blocks_) {
    release(block);
  }
}

TextStore::Block TextStore::allocate(std::size_t size) {
  if (size >= kLargeBlock) {
    size = roundUp(size, kLargeBlock);
    if (char* data = mapAligned(size)) {
      return {data, size, true};
    }
    throw std::bad_alloc();
  }
  auto* data = static_cast<char*>(std::malloc(size));
  if (data == nullptr) {
    throw std::bad_alloc();
  }
  return {data, size, false};
}

void TextStore::release(const Block& block) noexcept {
  if (block.mapped) {
    ::munmap(block.data, block.size);
  } else {
    std::free(block.data);
  }
}

// In a mapped block, memory is made ready ahead of the writes, a stretch of
// kLargeBlock at a time, with MADV_POPULATE_WRITE: the kernel then provides
// the stretch's pages in one call (one huge page, or many small ones)
// instead of one fault per page as the writes reach them. Where the kernel
// lacks that advice, the whole block counts as ready and pages come on
// first touch.
void TextStore::prepare(char* until) noexcept {
  char* blockStart = blocks_.back().data;
  std::size_t offset = roundUp(static_cast<std::size_t>(until - blockStart), kLargeBlock);
  char* ready = blockStart + std::min(offset, blocks_.back().size);
#ifdef MADV_POPULATE_WRITE
  if (populateWorks.load(std::memory_order_relaxed) && ready > limit_) {
    if (::madvise(limit_, static_cast<std::size_t>(ready - limit_), MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
      populateWorks.store(false, std::memory_order_relaxed);
    }
  }
#else
  populateWorks.store(false, std::memory_order_relaxed);
#endif
  limit_ = populateWorks.load(std::memory_order_relaxed) ? ready : blockEnd_;
}

std::size_t TextStore::footprint() const noexcept {
  if (blocks_.empty()) {
    return 0;
  }
  std::size_t earlier = 0;
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
    earlier += blocks_[i].size;
  }
  const Block& current = blocks_.back();
  const char* reached = current.mapped && limit_ != blockEnd_ ? limit_ : end_;
  return earlier + static_cast<std::size_t>(reached - current.data);
}

void TextStore::makeRoom(std::size_t more) {
  auto open = static_cast<std::size_t>(end_ - begin_);
  if (more <= static_cast<std::size_t>(blockEnd_ - end_)) {
    prepare(end_ + more);  // a mapped block's next stretch
    return;
  }
  std::size_t size = blocks_.empty() ? expectedBytes_ : 2 * blocks_.back().size;
  size = std::max({size, open + more, std::size_t{256}});
  blocks_.reserve(blocks_.size() + 1);
  Block block = allocate(size);
  blocks_.push_back(block);
  blockEnd_ = block.data + block.size;
  limit_ = blockEnd_;
  if (block.mapped) {
    limit_ = block.data;
    prepare(block.data + open + more);
  }
  if (open > 0) {
    std::memcpy(block.data, begin_, open);
  }
  begin_ = block.data;
  end_ = begin_ + open;
}

}  // namespace kavrel::kml
