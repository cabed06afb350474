#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread, so that a count is not disturbed by what other threads do.
thread_local std::size_t allocations = 0;
}  // namespace

namespace tavik::common::testing {
std::size_t allocationCount() noexcept { return allocations; }
}  // namespace tavik::common::testing

// The standard library's other forms of operator new and delete forward to
// these, except the over-aligned ones (whose objects are counted by what
// they allocate besides); the array forms are replaced too, since a
// sanitizer's runtime defines its own that do not forward.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept {
  ::operator delete(p);
}
