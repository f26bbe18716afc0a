// Loaded into the built program with LD_PRELOAD by a test that needs a run
// to meet an exception no step of it expects: while KAVREL_TEST_NEW_LIMIT
// names a number of bytes, every operator new asking for more throws
// std::bad_alloc, as when memory runs out. The program itself has no such
// switch.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::size_t newLimit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("KAVREL_TEST_NEW_LIMIT");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
  }();
  return limit;
}

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = newLimit();
  if (limit != 0 && size > limit) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
