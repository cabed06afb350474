#ifndef TAVIK_BACKEND_CLOCK_H
#define TAVIK_BACKEND_CLOCK_H

// The clock a call reads. Where the CPU's time stamp counter is invariant
// (it runs at one rate whatever the core's frequency or sleep state), a
// call reads it, which costs a few nanoseconds where the system clock may
// cost tens (under a hypervisor, say), and the background thread turns the
// count into system time with a calibration it refreshes. Elsewhere, or
// with TAVIK_CLOCK=system in the environment, a call reads the system
// clock. The choice is made once, at the first call, and holds for the
// life of the process.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tavik/backend/export.h"
#include "tavik/backend/inline.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || \
    defined(_M_IX86)
#define TAVIK_BACKEND_HAS_TSC 1
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#else
#define TAVIK_BACKEND_HAS_TSC 0
#endif

namespace tavik::backend {

// The time of a call as its caller reads it: the order of entries across
// threads, and, converted by the background thread, a record's time.
using Ticks = std::int64_t;

enum class CallClock { System, Tsc };

namespace clocks {
#if TAVIK_BACKEND_HAS_TSC
// The counter, read once everything before it has run: a call that follows
// another's under a lock, or after seeing its effect, reads a later count,
// as the order of records across threads needs. (A plain rdtsc may run
// ahead of the instructions before it; lfence, present on every x86-64,
// holds it back, where rdtscp is not offered everywhere.)
//
// g++ and clang call the builtins that _mm_lfence() and __rdtsc() stand for
// in <x86intrin.h>, which is left out: it would add some 46,000 lines to
// every translation unit that includes tavik/logger/logger.h (and so
// <tavik/tavik.h>).
TAVIK_ALWAYS_INLINE Ticks readTsc() noexcept {
#if defined(_MSC_VER)
  _mm_lfence();
  return static_cast<Ticks>(__rdtsc());
#else
  __builtin_ia32_lfence();
  return static_cast<Ticks>(__builtin_ia32_rdtsc());
#endif
}
#endif
// 0 until the first call decides, then 1 + CallClock.
TAVIK_BACKEND_EXPORT extern std::atomic<int> callClockState;
// Decides which clock calls read, then reads it.
TAVIK_BACKEND_EXPORT Ticks firstCallTicks() noexcept;
}  // namespace clocks

TAVIK_ALWAYS_INLINE Ticks callTicks() noexcept {
  const int state = clocks::callClockState.load(std::memory_order_relaxed);
#if TAVIK_BACKEND_HAS_TSC
  if (state == 1 + static_cast<int>(CallClock::Tsc)) {
    return clocks::readTsc();
  }
#endif
  if (state == 1 + static_cast<int>(CallClock::System)) {
    return std::chrono::system_clock::now().time_since_epoch().count();
  }
  return clocks::firstCallTicks();
}

// The clock calls read (deciding it, if no call has yet).
TAVIK_BACKEND_EXPORT CallClock callClock() noexcept;

// How many ticks a span of time takes.
TAVIK_BACKEND_EXPORT Ticks ticksOf(std::chrono::nanoseconds span) noexcept;

// How long a span of this many ticks is: the inverse of ticksOf(), at the
// rate the time stamp counter is calibrated to now.
TAVIK_BACKEND_EXPORT std::chrono::nanoseconds spanOf(Ticks ticks) noexcept;

// The system time of a call's ticks. Thread-safe. With the time stamp
// counter, never earlier than a time it gave before, so that times do not
// run backwards when the calibration is refreshed.
TAVIK_BACKEND_EXPORT std::chrono::system_clock::time_point systemTimeOf(
    Ticks ticks) noexcept;

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_CLOCK_H
