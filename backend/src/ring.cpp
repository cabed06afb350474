#include "tavik/backend/ring.h"

namespace tavik::backend {
namespace {

std::size_t roundUp(std::size_t bytes) noexcept {
  std::size_t size = Ring::kMinBytes;
  while (size < bytes && size <= (std::size_t{1} << 62U)) {
    size *= 2;
  }
  return size;
}

}  // namespace

// Not value-initialised: the OS hands the pages over only as they are first
// written, so a large ring costs what it holds.
Ring::Ring(std::size_t capacityBytes)
    : size(roundUp(capacityBytes)),
      mask(size - 1),
      buffer(new char[size]) {}  // NOLINT(cppcoreguidelines-owning-memory)

Ring::~Ring() {
  delete[] buffer;  // NOLINT(cppcoreguidelines-owning-memory)
}

void Ring::reset() noexcept {
  pending = 0;
  cachedRead = 0;
  published.store(0, std::memory_order_relaxed);
  next.store(nullptr, std::memory_order_relaxed);
  read = 0;
  seenPublished = 0;
  handedBack = 0;
  cap = kUncapped;
  consumed.store(0, std::memory_order_relaxed);
}

}  // namespace tavik::backend
