#include "tavik/backend/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/cpu.h"

namespace tavik::backend {

namespace clocks {
std::atomic<int> callClockState{0};
}  // namespace clocks

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

std::int64_t systemNanos() noexcept {
  return std::chrono::duration_cast<nanoseconds>(
             system_clock::now().time_since_epoch())
      .count();
}

#if TAVIK_BACKEND_HAS_TSC

// A reading of both clocks at one moment: the counter read on each side of
// the system clock, of the tries the one with the reads closest together.
struct Anchor {
  Ticks tsc = 0;
  std::int64_t nanos = 0;
};

Anchor takeAnchor() noexcept {
  Anchor best;
  Ticks narrowest = -1;
  for (int i = 0; i < 5; ++i) {
    const auto before = clocks::readTsc();
    const std::int64_t nanos = systemNanos();
    const auto after = clocks::readTsc();
    if (narrowest < 0 || after - before < narrowest) {
      narrowest = after - before;
      best = {before + (after - before) / 2, nanos};
    }
  }
  return best;
}

// Turns counts into system time: the line through the last anchor, with
// the rate measured against an older anchor, so that the rate is measured
// over seconds and follows the system clock's own adjustments, while the
// offset is never older than a refresh. Readers take a consistent copy
// under a sequence count; one thread at a time refreshes (a try-lock, so
// that a caller never waits, and a child after fork() never hangs).
class Calibration {
 public:
  Calibration() noexcept {
    // A first rate over a millisecond, refined at the refreshes, which come
    // at doubling intervals up to once a second.
    Anchor first = takeAnchor();
    Anchor second = takeAnchor();
    while (second.nanos - first.nanos < 1'000'000) {
      if (second.nanos < first.nanos) {
        first = second;  // the system clock was set back: start again
      }
      second = takeAnchor();
    }
    rateFrom = first;
    candidate = second;
    publish(second, rateOf(first, second));
    interval = nanosPerTick.load(std::memory_order_relaxed) > 0
                   ? static_cast<Ticks>(10'000'000 / rate())
                   : 1;
    due.store(second.tsc + interval, std::memory_order_relaxed);
  }

  std::int64_t nanosOf(Ticks tsc) noexcept {
    if (tsc >= due.load(std::memory_order_relaxed)) {
      refresh();
    }
    for (;;) {
      const std::uint32_t before = sequence.load(std::memory_order_acquire);
      if ((before & 1U) != 0) {
        continue;
      }
      const Ticks baseTsc = anchorTsc.load(std::memory_order_relaxed);
      const std::int64_t baseNanos =
          anchorNanos.load(std::memory_order_relaxed);
      const double perTick = nanosPerTick.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) == before) {
        return baseNanos + static_cast<std::int64_t>(
                               static_cast<double>(tsc - baseTsc) * perTick);
      }
    }
  }

  [[nodiscard]] double rate() const noexcept {
    return nanosPerTick.load(std::memory_order_relaxed);
  }

 private:
  static double rateOf(const Anchor& from, const Anchor& to) noexcept {
    return to.tsc > from.tsc ? static_cast<double>(to.nanos - from.nanos) /
                                   static_cast<double>(to.tsc - from.tsc)
                             : 0.0;
  }

  void publish(const Anchor& anchor, double perTick) noexcept {
    const std::uint32_t at = sequence.load(std::memory_order_relaxed);
    sequence.store(at + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    anchorTsc.store(anchor.tsc, std::memory_order_relaxed);
    anchorNanos.store(anchor.nanos, std::memory_order_relaxed);
    if (perTick > 0) {
      nanosPerTick.store(perTick, std::memory_order_relaxed);
    }
    sequence.store(at + 2, std::memory_order_release);
  }

  void refresh() noexcept {
    const std::unique_lock<std::mutex> lock(refreshing, std::try_to_lock);
    if (!lock.owns_lock()) {
      return;
    }
    const Anchor now = takeAnchor();
    if (now.tsc < due.load(std::memory_order_relaxed)) {
      return;  // another thread has just refreshed
    }
    publish(now, rateOf(rateFrom, now));
    // The rate is measured from an anchor between 30 and 60 seconds old
    // once the process has run that long.
    if (now.nanos - candidate.nanos >= 30'000'000'000) {
      rateFrom = candidate;
      candidate = now;
    }
    interval = std::min<Ticks>(interval * 2,
                               static_cast<Ticks>(1'000'000'000 / rate()));
    due.store(now.tsc + interval, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> sequence{0};
  std::atomic<Ticks> anchorTsc{0};
  std::atomic<std::int64_t> anchorNanos{0};
  std::atomic<double> nanosPerTick{0.0};
  std::atomic<Ticks> due{0};
  std::mutex refreshing;
  Anchor rateFrom;
  Anchor candidate;
  Ticks interval = 1;
};

Calibration& calibration() noexcept {
  // Never destroyed, records are converted until the very end of the
  // process; and made in place, so that making it cannot fail.
  alignas(Calibration) static unsigned char storage[sizeof(Calibration)];
  static auto* const instance = new (storage) Calibration();
  return *instance;
}

// The last conversion on this thread: a later count is never given an
// earlier time, however the calibration moved in between. The background
// thread converts in the order of the calls, so the times it hands a sink
// never run backwards; an older count (a backtrace's) is converted as it is.
struct LastConversion {
  Ticks tsc = 0;
  std::int64_t nanos = 0;
};
thread_local LastConversion lastConversion;

#endif  // TAVIK_BACKEND_HAS_TSC

CallClock choose() noexcept {
#if TAVIK_BACKEND_HAS_TSC
  const char* wanted = std::getenv("TAVIK_CLOCK");
  const bool system = wanted != nullptr && std::strcmp(wanted, "system") == 0;
  if (!system && platform::invariantTsc()) {
    calibration();  // before any count is read, so that none predates it
    return CallClock::Tsc;
  }
#endif
  return CallClock::System;
}

}  // namespace

namespace clocks {

Ticks firstCallTicks() noexcept {
  static const CallClock chosen = choose();
  int undecided = 0;
  clocks::callClockState.compare_exchange_strong(
      undecided, 1 + static_cast<int>(chosen), std::memory_order_relaxed);
  return callTicks();
}

}  // namespace clocks

CallClock callClock() noexcept {
  const int state = clocks::callClockState.load(std::memory_order_relaxed);
  if (state == 0) {
    clocks::firstCallTicks();
    return callClock();
  }
  return static_cast<CallClock>(state - 1);
}

Ticks ticksOf(nanoseconds span) noexcept {
#if TAVIK_BACKEND_HAS_TSC
  if (callClock() == CallClock::Tsc) {
    return static_cast<Ticks>(static_cast<double>(span.count()) /
                              calibration().rate());
  }
#endif
  return std::chrono::duration_cast<system_clock::duration>(span).count();
}

nanoseconds spanOf(Ticks ticks) noexcept {
#if TAVIK_BACKEND_HAS_TSC
  if (callClock() == CallClock::Tsc) {
    return nanoseconds(static_cast<std::int64_t>(static_cast<double>(ticks) *
                                                 calibration().rate()));
  }
#endif
  return std::chrono::duration_cast<nanoseconds>(system_clock::duration(ticks));
}

system_clock::time_point systemTimeOf(Ticks ticks) noexcept {
#if TAVIK_BACKEND_HAS_TSC
  if (callClock() == CallClock::Tsc) {
    std::int64_t nanos = calibration().nanosOf(ticks);
    LastConversion& last = lastConversion;
    if (ticks >= last.tsc) {
      nanos = std::max(nanos, last.nanos);
      last = {ticks, nanos};
    }
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)));
  }
#endif
  return system_clock::time_point(system_clock::duration(ticks));
}

}  // namespace tavik::backend
