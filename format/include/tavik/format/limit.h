#ifndef TAVIK_FORMAT_LIMIT_H
#define TAVIK_FORMAT_LIMIT_H

// Limits per call site: how many of a site's calls become records.
//
//   TAVIK_WARN_EVERY_N(logger, 1000, "queue full, {} waiting", n);
//   TAVIK_ERROR_EVERY(logger, std::chrono::seconds(5), "disk {} is full", d);
//   TAVIK_INFO_FIRST_N(logger, 3, "retrying {}", what);
//
// or, with the state where the caller keeps it:
//
//   static thread_local tavik::EveryN every(1000);
//   tavik::warn(every, logger, "queue full, {} waiting", n);
//
// A call the logger's level turns away is not counted. The record a site
// lets through after holding some back carries how many, as the field
// `suppressed`.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tavik/backend/producer.h"

namespace tavik {

// Lets through the first call of every n (n of 0 counts as 1) on each
// thread: counting on one thread needs no atomic read-modify-write, so a
// call held back costs a few instructions. Give each thread its own (the
// macros do: a thread_local per site); shared between threads it stays
// free of data races, but counts may be lost.
class EveryN {
 public:
  constexpr explicit EveryN(std::uint64_t n) noexcept : every(n == 0 ? 1 : n) {}

  // Whether this call goes through; if it does, `held` is how many were
  // held back since the last one that did.
  bool pass(std::uint64_t& held) noexcept {
    // A count down rather than a remainder: a held-back call must not pay
    // for a division.
    const std::uint64_t left = untilNext.load(std::memory_order_relaxed);
    if (left != 0) {
      untilNext.store(left - 1, std::memory_order_relaxed);
      return false;
    }
    untilNext.store(every - 1, std::memory_order_relaxed);
    held = passed.exchange(true, std::memory_order_relaxed) ? every - 1 : 0;
    return true;
  }

 private:
  std::uint64_t every;
  std::atomic<std::uint64_t> untilNext{0};
  std::atomic<bool> passed{false};
};

// Lets through the first n calls of the process, and none after.
// Thread-safe; once past n, a call held back costs one relaxed load.
class FirstN {
 public:
  constexpr explicit FirstN(std::uint64_t n) noexcept : first(n) {}

  bool pass(std::uint64_t& held) noexcept {
    if (done.load(std::memory_order_relaxed)) {
      return false;
    }
    if (calls.fetch_add(1, std::memory_order_relaxed) < first) {
      held = 0;
      return true;
    }
    done.store(true, std::memory_order_relaxed);
    return false;
  }

 private:
  std::uint64_t first;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> done{false};
};

// Lets through at most one call per `period` for the process, the first
// at once. Thread-safe; a call held back reads the clock and counts itself.
class Every {
 public:
  template <typename Rep, typename Period>
  explicit Every(std::chrono::duration<Rep, Period> period) noexcept
      : ticks(backend::ticksOf(
            std::chrono::duration_cast<std::chrono::nanoseconds>(period))) {}

  bool pass(std::uint64_t& held) noexcept {
    const backend::Ticks now = backend::callTicks();
    backend::Ticks due = next.load(std::memory_order_relaxed);
    if (now < due || !next.compare_exchange_strong(due, now + ticks,
                                                   std::memory_order_relaxed)) {
      skipped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    held = skipped.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  backend::Ticks ticks;
  std::atomic<backend::Ticks> next{0};
  std::atomic<std::uint64_t> skipped{0};
};

}  // namespace tavik

#endif  // TAVIK_FORMAT_LIMIT_H
