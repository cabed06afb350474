#ifndef TAVIK_COMMON_BENCH_RING_BASELINE_H
#define TAVIK_COMMON_BENCH_RING_BASELINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tavik/common/log_level.h"

namespace tavik::common::bench {

// The least a queue that keeps records off the caller's path can do per
// record, for AsyncSink's caller-side cost to be read against: read the
// clock (a record carries the time of its call), copy a small header and the
// bytes into a ring allocated once, then publish the new end with one
// release store. Nothing reads it, so it never waits and never
// wraps around anything but its own data. Defined in its own translation
// unit, as AsyncSink::write is, so the benchmark loop cannot inline it.
class BaselineRing {
 public:
  explicit BaselineRing(std::size_t capacityBytes);
  void write(LogLevel level, std::string_view message);

 private:
  std::size_t capacity;
  std::unique_ptr<char[]> ring;
  std::atomic<std::uint64_t> end{0};
};

// The least a logger that formats later can do on the caller's thread for a
// call with three numbers, for AsyncLogger's caller-side cost to be read
// against: read the clock, copy a pointer (the call site's), the time and
// the three values into a single-producer ring allocated once, and publish
// them with one release store. Nothing reads it. Defined in its own
// translation unit.
class BaselineCallRing {
 public:
  explicit BaselineCallRing(std::size_t capacityBytes);
  void write(const void* site, std::int64_t first, std::int64_t second,
             double third);

 private:
  std::size_t capacity;
  std::unique_ptr<char[]> ring;
  std::atomic<std::uint64_t> end{0};
};

// The same call copied into a ring that another thread reads: a
// single-producer ring per calling thread, all of them read by one reader
// thread for the process, which takes everything published, reads each
// entry and hands the room back, and naps for 50 us when it finds nothing.
// It is the least a hand-over to a background thread costs the caller: the
// clock read and the copy, plus the cache lines that cross to the reader
// and back. The reader starts with the first ring and runs until the
// process ends; a ring is registered at construction and removed at
// destruction. A full ring makes the writer wait for room.
class DrainedCallRing {
 public:
  explicit DrainedCallRing(std::size_t capacityBytes);
  ~DrainedCallRing();
  DrainedCallRing(const DrainedCallRing&) = delete;
  DrainedCallRing(DrainedCallRing&&) = delete;
  DrainedCallRing& operator=(const DrainedCallRing&) = delete;
  DrainedCallRing& operator=(DrainedCallRing&&) = delete;

  void write(const void* site, std::int64_t first, std::int64_t second,
             double third);

  // The reader's side: reads what is published, returns how many entries.
  std::size_t drain() noexcept;

 private:
  std::size_t capacity;
  std::unique_ptr<char[]> ring;
  // The writer's line.
  alignas(64) std::uint64_t position = 0;
  std::uint64_t seenConsumed = 0;
  std::atomic<std::uint64_t> end{0};
  // The reader's line.
  alignas(64) std::uint64_t read = 0;
  std::atomic<std::uint64_t> consumed{0};
};

}  // namespace tavik::common::bench

#endif  // TAVIK_COMMON_BENCH_RING_BASELINE_H
