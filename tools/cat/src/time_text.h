#ifndef TAVIK_CAT_TIME_TEXT_H
#define TAVIK_CAT_TIME_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ISO 8601 times, as the layouts write them and as users type them.
namespace tavik::cat {

// Reads the time that text starts with, "YYYY-MM-DDTHH:MM[:SS[.fraction]]"
// ('T' or one space between date and time; up to nine digits of fraction,
// kept to microseconds) followed by "Z", "+HH:MM", "+HHMM", "+HH" or nothing
// (local time, in the process's time zone; UTC with utcWithoutOffset).
// With dateAlone, "YYYY-MM-DD" is a time too, its midnight. Returns the
// bytes it took, 0 when text starts with no such time; `micros` is then
// microseconds since the epoch.
std::size_t parseTime(std::string_view text, std::int64_t& micros,
                      bool dateAlone = false,
                      bool utcWithoutOffset = false) noexcept;

// Writes the time as the library does, "2026-12-11T15:43:24.123456Z" (UTC,
// 27 bytes), clamped to the years 0 to 9999.
void appendUtcTime(std::int64_t micros, std::string& out);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_TIME_TEXT_H
