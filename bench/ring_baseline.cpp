#include "ring_baseline.h"

#include <chrono>
#include <cstring>

#include "tavik/backend/clock.h"

namespace tavik::common::bench {
namespace {

struct Header {
  std::int64_t time;
  std::uint64_t size;
  std::int32_t level;
  std::uint32_t kind;
};

}  // namespace

BaselineRing::BaselineRing(std::size_t capacityBytes)
    : capacity(capacityBytes), ring(std::make_unique<char[]>(capacityBytes)) {}

void BaselineRing::write(LogLevel level, std::string_view message) {
  const std::uint64_t size =
      sizeof(Header) + ((message.size() + 15U) & ~std::uint64_t{15});
  std::uint64_t position = end.load(std::memory_order_relaxed);
  if (capacity - position % capacity < size) {
    position += capacity - position % capacity;
  }
  const Header header{tavik::backend::callTicks(), message.size(),
                      static_cast<std::int32_t>(level), 0};
  char* out = &ring[position % capacity];
  std::memcpy(out, &header, sizeof header);
  std::memcpy(out + sizeof header, message.data(), message.size());
  end.store(position + size, std::memory_order_release);
}

BaselineCallRing::BaselineCallRing(std::size_t capacityBytes)
    : capacity(capacityBytes), ring(std::make_unique<char[]>(capacityBytes)) {}

void BaselineCallRing::write(const void* site, std::int64_t first,
                             std::int64_t second, double third) {
  struct Entry {
    const void* site;
    std::int64_t time;
    std::int64_t first;
    std::int64_t second;
    double third;
  };
  std::uint64_t position = end.load(std::memory_order_relaxed);
  if (capacity - position % capacity < sizeof(Entry)) {
    position += capacity - position % capacity;
  }
  const Entry entry{site, tavik::backend::callTicks(), first, second, third};
  std::memcpy(&ring[position % capacity], &entry, sizeof entry);
  end.store(position + sizeof entry, std::memory_order_release);
}

}  // namespace tavik::common::bench
