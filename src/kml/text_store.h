#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace kavrel::kml {

/// Holds the texts of one decoded tree one after another in a few large
/// blocks, so that a tree's many texts cost neither an allocation each nor
/// the kernel's handing out of memory page by page. A text is built at the
/// end of the store (the open text), then kept, after which its characters
/// stay where they are until the store is destroyed, or dropped, which frees
/// its room for the next text. Not copyable: views of kept texts point into
/// the store.
class TextStore {
 public:
  /// `expectedBytes`: about as much as the kept texts will take together.
  /// The first block is that large (its address space is reserved; memory
  /// is used only as far as texts are written), so a store that gets no
  /// more than expected has one block. Nothing is allocated before the
  /// first append().
  explicit TextStore(std::size_t expectedBytes) noexcept : expectedBytes_(expectedBytes) {}
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  /// Appends `piece` to the open text. Throws std::bad_alloc when memory
  /// runs out; the open text is then unchanged.
  void append(std::string_view piece) {
    if (piece.empty()) {
      return;
    }
    if (piece.size() > static_cast<std::size_t>(limit_ - end_)) {
      makeRoom(piece.size());
    }
    std::memcpy(end_, piece.data(), piece.size());
    end_ += piece.size();
  }

  /// The open text (empty after keep() or drop()); valid until the next
  /// append().
  std::string_view open() const noexcept {
    return {begin_, static_cast<std::size_t>(end_ - begin_)};
  }

  /// Closes the open text and keeps it; the view returned stays valid as
  /// long as the store.
  std::string_view keep() noexcept {
    std::string_view kept = open();
    begin_ = end_;
    return kept;
  }

  /// Closes the open text and forgets it.
  void drop() noexcept { end_ = begin_; }

  /// The memory the store holds now: its earlier blocks whole, and of the
  /// current block the part made ready ahead of the writes (a mapped
  /// block's) or written so far (the open text's end).
  std::size_t footprint() const noexcept;

 private:
  struct Block {
    char* data;
    std::size_t size;
    bool mapped;  // from mmap (else from malloc)
  };

  // Room for `more` bytes after the open text: the next stretch of the
  // current block made ready, or a new block that the open text moves to.
  void makeRoom(std::size_t more);
  // Makes the current block's memory ready (see the definition) up to at
  // least `until`, which is inside the block.
  void prepare(char* until) noexcept;
  static Block allocate(std::size_t size);
  static void release(const Block& block) noexcept;

  std::size_t expectedBytes_;
  std::vector<Block> blocks_;
  char* begin_ = nullptr;  // the open text
  char* end_ = nullptr;
  char* limit_ = nullptr;     // end of the current block's ready part
  char* blockEnd_ = nullptr;  // end of the current block
};

}  // namespace kavrel::kml
