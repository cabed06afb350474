#ifndef TAVIK_RECORD_TIMESTAMP_H
#define TAVIK_RECORD_TIMESTAMP_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tavik/record/export.h"

namespace tavik {

// Renders a time point as UTC in ISO 8601 with microseconds,
// "2026-12-11T15:43:24.123456Z", always kSize bytes, without allocating.
// The text up to the seconds is cached for the last second rendered, so
// records that come in bursts cost a few stores each. Times before year 0 or
// after 9999 are clamped to them. Not thread-safe: one per sink, under its
// lock.
class TAVIK_RECORD_EXPORT UtcTimestamp {
 public:
  static constexpr std::size_t kSize = 27;

  // Writes exactly kSize bytes at out; no NUL.
  void format(std::chrono::system_clock::time_point time, char* out) noexcept;

 private:
  static constexpr std::size_t kSecondsSize = 19;  // "YYYY-MM-DDTHH:MM:SS"

  std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  std::array<char, kSecondsSize> cachedText{};
};

// Renders a time point as local time in ISO 8601 with microseconds and the
// offset from UTC in force then, "2026-12-11T16:43:24.123456+01:00", always
// kSize bytes, without allocating. Uses the process's time zone (TZ), so the
// offset follows daylight saving time; read once per second rendered. Not
// thread-safe: one per sink, under its lock.
class TAVIK_RECORD_EXPORT LocalTimestamp {
 public:
  static constexpr std::size_t kSize = 32;

  // Writes exactly kSize bytes at out; no NUL.
  void format(std::chrono::system_clock::time_point time, char* out) noexcept;

 private:
  static constexpr std::size_t kSecondsSize = 19;  // "YYYY-MM-DDTHH:MM:SS"

  std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  std::array<char, kSecondsSize> cachedText{};
  std::array<char, 6> cachedOffset{};  // "+01:00"
};

}  // namespace tavik

#endif  // TAVIK_RECORD_TIMESTAMP_H
