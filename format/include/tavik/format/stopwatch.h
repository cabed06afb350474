#ifndef TAVIK_FORMAT_STOPWATCH_H
#define TAVIK_FORMAT_STOPWATCH_H

// tavik::Stopwatch, the time since a point, formatted as seconds. Part of the
// front-end; included by log.h.

#include <fmt/format.h>

#include <chrono>

#include "tavik/backend/clock.h"
#include "tavik/format/deferred.h"

namespace tavik {
inline namespace format {

// The time since it was made or last reset, read on the clock a logging
// call reads (backend::callTicks(): the CPU's time stamp counter or the
// system clock), so that it agrees with the records' times. Formatted with
// {} as seconds, a double in its shortest exact form ("0.0123456789"), and
// with a double's spec ("{:.3f}" gives "0.012"). As an argument of a
// logging call it is read at the call, also when an asynchronous logger
// formats the message later. A plain value, copyable; const members are
// safe from any thread, reset() only where nothing else reads it. Never
// negative, should the system clock be set back.
class Stopwatch {
 public:
  Stopwatch() noexcept : start(backend::callTicks()) {}

  [[nodiscard]] std::chrono::nanoseconds elapsed() const noexcept {
    const backend::Ticks ticks = backend::callTicks() - start;
    return ticks > 0 ? backend::spanOf(ticks) : std::chrono::nanoseconds(0);
  }

  // Starts again from now.
  void reset() noexcept { start = backend::callTicks(); }

 private:
  backend::Ticks start;
};

// A logging call takes the seconds at the call, formatted later in the
// stopwatch's place; as a named argument, its field is that double.
template <>
struct take_at_call<Stopwatch> {
  static double take(const Stopwatch& watch) noexcept {
    return std::chrono::duration<double>(watch.elapsed()).count();
  }
};

}  // namespace format
}  // namespace tavik

template <>
struct fmt::formatter<tavik::Stopwatch> : fmt::formatter<double> {
  template <typename Context>
  auto format(const tavik::Stopwatch& watch, Context& context) const {
    return fmt::formatter<double>::format(
        tavik::take_at_call<tavik::Stopwatch>::take(watch), context);
  }
};

#endif  // TAVIK_FORMAT_STOPWATCH_H
