#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct XML_ParserStruct;

namespace kavrel::kml {

/// The memory one decoding may take besides the document's own bytes: the
/// XML parser's allocations, the records and lists of the tree, and the
/// texts kept. Nothing counts until arm() sets the limit; from then on a
/// take() that would pass it is refused, and the budget stays exceeded.
///
/// Small elements cost far more as records than as text (an empty
/// `<Folder/>` is 9 bytes of the file and a record of over 100 bytes, a
/// distinct element name a table entry in the parser), so a file made of
/// little else would otherwise need many times its size.
class MemoryBudget {
 public:
  /// Starts counting, against `limit` bytes.
  void arm(std::size_t limit) {
    limit_ = limit;
    armed_ = true;
  }
  bool armed() const { return armed_; }

  /// Counts `bytes` more; false, counting nothing and marking the budget
  /// exceeded, when that would pass the limit. Always true before arm().
  bool take(std::size_t bytes);
  /// Whether `bytes` more would fit; marks the budget exceeded when not.
  bool fits(std::size_t bytes);
  /// Counts `bytes` more, even past the limit (memory already had); the
  /// budget is then exceeded.
  void force(std::size_t bytes);
  /// Counts `bytes` fewer (freed memory that take() counted).
  void give(std::size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

  bool exceeded() const { return exceeded_; }
  std::size_t limit() const { return limit_; }

  /// Why the decoding stopped: "the file's elements need more memory than
  /// its size allows: decoding it would take more than N bytes besides the
  /// file itself (1.5 times its size and 512 KiB)"; the caller adds where.
  std::string message() const;

 private:
  std::size_t limit_ = 0;
  std::size_t used_ = 0;
  bool armed_ = false;
  bool exceeded_ = false;
};

/// The limit for a document of `documentBytes`: 3/2 of its size, and 512 KiB
/// more for the parser's fixed structures and a small document's records.
std::size_t budgetFor(std::size_t documentBytes);

/// A new UTF-8 XML parser (null when memory runs out) whose allocations are
/// counted: each one made while a budget is current (BudgetScope) and armed
/// is counted in it, and refused when it does not fit; other allocations
/// count nowhere. Each block remembers the budget it was counted in, so
/// freeing it gives the bytes back whenever that happens (the budget must
/// outlive the parser).
XML_ParserStruct* createBudgetedParser();

/// Makes `budget` the one the parser's allocations count in, on this
/// thread, until the scope ends. The parser's memory functions take no
/// argument of the caller's, so the budget reaches them this way.
class BudgetScope {
 public:
  explicit BudgetScope(MemoryBudget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  MemoryBudget* previous_;
};

/// What malloc adds to each block it hands out, about.
inline constexpr std::size_t kBlockOverhead = 16;

/// A new record at the end of `list`, counted in `budget`; null when it does
/// not fit. A list that must grow takes a block twice as large, counted
/// whole; the block it leaves is counted still: freed, it mostly stays with
/// the process (malloc keeps it for later), and the records were in both
/// blocks at once while they moved.
template <class T>
T* appendCounted(std::vector<T>& list, MemoryBudget& budget) {
  if (list.size() == list.capacity()) {
    const std::size_t grown = list.empty() ? 1 : 2 * list.size();
    if (!budget.take(grown * sizeof(T) + kBlockOverhead)) {
      return nullptr;
    }
    list.reserve(grown);
  }
  return &list.emplace_back();
}

/// The heap bytes that a string of `length` characters takes (none while
/// they fit in the string itself).
std::size_t heapBytes(std::size_t length);

/// Sets `field` to `text`, counting in `budget` the block its characters
/// take when the field must grow (the block left is counted still, as a
/// list's is); false, with the field unchanged, when that does not fit.
bool assignCounted(std::string& field, std::string_view text, MemoryBudget& budget);

}  // namespace kavrel::kml
