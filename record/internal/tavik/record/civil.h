#ifndef TAVIK_RECORD_CIVIL_H
#define TAVIK_RECORD_CIVIL_H

// Calendar arithmetic on days and seconds since the epoch, and digits two
// at a time, shared by the timestamps, the time formats of patterns and the
// reader of the files (tavik-cat): no time zone database, no allocation.
// Header-only but for localOffsetAt(), which tavik::record defines.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavik::detail {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a count of days since 1970-01-01, by the
// well-known era arithmetic (400-year eras of 146097 days, years that start
// on 1 March so that the leap day comes last).
constexpr CivilDate civilFromDays(std::int64_t days) noexcept {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const auto day =
      static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(
      monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const std::int64_t year =
      static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Days since 1970-01-01 of a proleptic Gregorian date: the inverse of
// civilFromDays.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month,
                                     unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t dayOfYear =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}
static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since the epoch:
// the times a line can show.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// "00" to "99", so that digits go out two at a time.
constexpr std::array<char, 200> makeDigitPairs() {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
inline constexpr std::array<char, 200> kDigitPairs = makeDigitPairs();

// The offset from UTC, in seconds east, of the process's time zone (TZ) at
// a second; 0 when the OS cannot tell. Thread-safe.
std::int64_t localOffsetAt(std::int64_t second) noexcept;

}  // namespace tavik::detail

#endif  // TAVIK_RECORD_CIVIL_H
