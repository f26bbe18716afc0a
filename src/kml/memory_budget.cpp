#include "kml/memory_budget.h"

#include <expat.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace kavrel::kml {
namespace {

// A document may take 3/2 of its size besides itself, and this much more
// for the parser's fixed structures and a small document's records.
constexpr std::size_t kBudgetNumerator = 3;
constexpr std::size_t kBudgetDenominator = 2;
constexpr std::size_t kBudgetFloor = std::size_t{512} << 10;

// What each block of the parser's carries in front of its bytes: the
// budget it was counted in (null when none) and the bytes counted, the
// block's whole size as malloc keeps it. Its size keeps the bytes after it
// aligned as malloc's are.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  MemoryBudget* budget;
  std::size_t counted;
};

// The budget the parser's allocations count in on this thread: set only by
// BudgetScope, for the length of one call into the parser.
thread_local MemoryBudget* currentBudget = nullptr;

BlockHeader* headerOf(void* bytes) { return static_cast<BlockHeader*>(bytes) - 1; }

// The memory a block of malloc's takes: what it can hold and its own
// header.
std::size_t footprint(void* block) { return malloc_usable_size(block) + sizeof(std::size_t); }

// Counts a block just allocated (or grown) in `budget`, when there is one;
// false, with nothing counted, when it does not fit.
bool count(BlockHeader* header, MemoryBudget* budget) {
  header->budget = budget;
  header->counted = 0;
  if (budget == nullptr) {
    return true;
  }
  const std::size_t bytes = footprint(header);
  if (!budget->take(bytes)) {
    return false;
  }
  header->counted = bytes;
  return true;
}

// The budget current on this thread, when it is armed; else null.
MemoryBudget* armedBudget() {
  return currentBudget != nullptr && currentBudget->armed() ? currentBudget : nullptr;
}

// The budget checked before and after: what the block will take can be
// known only once malloc has handed it out.
void* budgetedMalloc(std::size_t size) {
  MemoryBudget* budget = armedBudget();
  const std::size_t total = sizeof(BlockHeader) + size;
  if (total < size || (budget != nullptr && !budget->fits(total))) {
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(total));
  if (header == nullptr) {
    return nullptr;
  }
  if (!count(header, budget)) {
    std::free(header);
    return nullptr;
  }
  return header + 1;
}

void budgetedFree(void* bytes) {
  if (bytes == nullptr) {
    return;
  }
  BlockHeader* header = headerOf(bytes);
  if (header->budget != nullptr) {
    header->budget->give(header->counted);
  }
  std::free(header);
}

// A block that grows is counted anew: in the budget it was counted in, or,
// for a block made before counting began (the parser makes some when it is
// created), in the budget current now. The old and the new block may both
// be held while the bytes move, so the new size must fit beside the old.
void* budgetedRealloc(void* bytes, std::size_t size) {
  if (bytes == nullptr) {
    return budgetedMalloc(size);
  }
  const BlockHeader old = *headerOf(bytes);
  MemoryBudget* budget = old.budget != nullptr ? old.budget : armedBudget();
  const std::size_t total = sizeof(BlockHeader) + size;
  if (total < size || (budget != nullptr && !budget->fits(total))) {
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(std::realloc(headerOf(bytes), total));
  if (header == nullptr) {
    return nullptr;
  }
  if (old.budget != nullptr) {
    old.budget->give(old.counted);
  }
  // The block moved or grew: malloc has it already, so it is counted even
  // past the limit; the next allocation is then refused.
  header->budget = budget;
  header->counted = 0;
  if (budget != nullptr) {
    header->counted = footprint(header);
    budget->force(header->counted);
  }
  return header + 1;
}

const XML_Memory_Handling_Suite kBudgetedMemory = {&budgetedMalloc, &budgetedRealloc,
                                                   &budgetedFree};

}  // namespace

bool MemoryBudget::fits(std::size_t bytes) {
  if (armed_ && (bytes > limit_ || used_ > limit_ - bytes)) {
    exceeded_ = true;
    return false;
  }
  return true;
}

void MemoryBudget::force(std::size_t bytes) {
  used_ += bytes;
  if (used_ > limit_) {
    exceeded_ = true;
  }
}

bool MemoryBudget::take(std::size_t bytes) {
  if (!armed_) {
    return true;
  }
  if (bytes > limit_ || used_ > limit_ - bytes) {
    exceeded_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

std::string MemoryBudget::message() const {
  return "the file's elements need more memory than its size allows: decoding it would take more "
         "than " +
         std::to_string(limit_) + " bytes besides the file itself (1.5 times its size and 512 KiB)";
}

std::size_t budgetFor(std::size_t documentBytes) {
  return documentBytes / kBudgetDenominator * kBudgetNumerator +
         documentBytes % kBudgetDenominator * kBudgetNumerator / kBudgetDenominator + kBudgetFloor;
}

XML_ParserStruct* createBudgetedParser() {
  return XML_ParserCreate_MM("UTF-8", &kBudgetedMemory, nullptr);
}

BudgetScope::BudgetScope(MemoryBudget& budget) : previous_(currentBudget) {
  currentBudget = &budget;
}

BudgetScope::~BudgetScope() { currentBudget = previous_; }

std::size_t heapBytes(std::size_t length) {
  static const std::size_t kInline = std::string().capacity();
  return length <= kInline ? 0 : length + 1 + kBlockOverhead;
}

bool assignCounted(std::string& field, std::string_view text, MemoryBudget& budget) {
  if (text.size() > field.capacity() && !budget.take(heapBytes(text.size()))) {
    return false;
  }
  field.assign(text);
  return true;
}

}  // namespace kavrel::kml
