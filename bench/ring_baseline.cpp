#include "ring_baseline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tavik/backend/clock.h"

namespace tavik::common::bench {
namespace {

struct Header {
  std::int64_t time;
  std::uint64_t size;
  std::int32_t level;
  std::uint32_t kind;
};

struct CallEntry {
  const void* site;
  std::int64_t time;
  std::int64_t first;
  std::int64_t second;
  double third;
};

// The one reader thread of every DrainedCallRing, never destroyed (rings
// may outlive static objects' destruction in a benchmark's threads).
class Reader {
 public:
  static Reader& instance() {
    static auto* const reader = new Reader();  // NOLINT
    return *reader;
  }
  void add(DrainedCallRing* ring) {
    const std::lock_guard<std::mutex> lock(mutex);
    rings.push_back(ring);
  }
  void remove(DrainedCallRing* ring) {
    const std::lock_guard<std::mutex> lock(mutex);
    rings.erase(std::remove(rings.begin(), rings.end(), ring), rings.end());
  }

 private:
  Reader() {
    std::thread([this] { run(); }).detach();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::size_t read = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        for (DrainedCallRing* ring : rings) {
          read += ring->drain();
        }
      }
      if (read == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
  std::mutex mutex;
  std::vector<DrainedCallRing*> rings;
};

// What the reader makes of the entries, so that reading them is not
// optimised away.
std::atomic<std::int64_t> readSum{0};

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
  std::uint64_t position = end.load(std::memory_order_relaxed);
  if (capacity - position % capacity < sizeof(CallEntry)) {
    position += capacity - position % capacity;
  }
  const CallEntry entry{site, tavik::backend::callTicks(), first, second,
                        third};
  std::memcpy(&ring[position % capacity], &entry, sizeof entry);
  end.store(position + sizeof entry, std::memory_order_release);
}

DrainedCallRing::DrainedCallRing(std::size_t capacityBytes)
    : capacity(capacityBytes), ring(std::make_unique<char[]>(capacityBytes)) {
  Reader::instance().add(this);
}

DrainedCallRing::~DrainedCallRing() { Reader::instance().remove(this); }

void DrainedCallRing::write(const void* site, std::int64_t first,
                            std::int64_t second, double third) {
  std::uint64_t at = position;
  if (capacity - at % capacity < sizeof(CallEntry)) {
    at += capacity - at % capacity;  // the reader skips the tail too
  }
  while (at + sizeof(CallEntry) - seenConsumed > capacity) {
    seenConsumed = consumed.load(std::memory_order_acquire);
  }
  const CallEntry entry{site, tavik::backend::callTicks(), first, second,
                        third};
  std::memcpy(&ring[at % capacity], &entry, sizeof entry);
  position = at + sizeof entry;
  end.store(position, std::memory_order_release);
}

std::size_t DrainedCallRing::drain() noexcept {
  const std::uint64_t published = end.load(std::memory_order_acquire);
  std::size_t count = 0;
  std::int64_t sum = 0;
  while (read != published) {
    if (capacity - read % capacity < sizeof(CallEntry)) {
      read += capacity - read % capacity;
      continue;
    }
    CallEntry entry{};
    std::memcpy(&entry, &ring[read % capacity], sizeof entry);
    sum += entry.time + entry.first;
    read += sizeof entry;
    ++count;
  }
  if (count != 0) {
    readSum.fetch_add(sum, std::memory_order_relaxed);
    consumed.store(read, std::memory_order_release);
  }
  return count;
}

}  // namespace tavik::common::bench
