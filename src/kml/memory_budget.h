#pragma once

#include <cstddef>
#include <string>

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

}  // namespace kavrel::kml
