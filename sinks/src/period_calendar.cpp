#include "period_calendar.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/process.h"

namespace tavik::sinks::detail {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  return a / b - static_cast<std::int64_t>(a % b != 0 && (a < 0) != (b < 0));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the usual era-based conversion).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= static_cast<std::int64_t>(m <= 2);
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 +
              static_cast<std::int64_t>(month <= 2),
          month, doy - (153 * mp + 2) / 5 + 1};
}

std::uint64_t makeLabel(std::int64_t y, unsigned m, unsigned d,
                        unsigned h) noexcept {
  return static_cast<std::uint64_t>(y) * 1000000 +
         static_cast<std::uint64_t>(m) * 10000 +
         static_cast<std::uint64_t>(d) * 100 + h;
}

}  // namespace

std::uint64_t PeriodCalendar::labelAt(std::int64_t second) const noexcept {
  std::tm local{};
  if (!universal &&
      platform::localCalendarTime(static_cast<std::time_t>(second), local)) {
    return makeLabel(local.tm_year + 1900,
                     static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday),
                     hours ? static_cast<unsigned>(local.tm_hour) : 0);
  }
  const CivilDate date = civilFromDays(floorDiv(second, kDay));
  const auto hour =
      static_cast<unsigned>((second - floorDiv(second, kDay) * kDay) / kHour);
  return makeLabel(date.year, date.month, date.day, hours ? hour : 0);
}

std::int64_t PeriodCalendar::nextBoundary(std::int64_t second) const noexcept {
  const std::int64_t step = hours ? kHour : kDay;
  if (universal) {
    return (floorDiv(second, step) + 1) * step;
  }
  // The local calendar only moves forward here, so the first second of a
  // later period is found by halving an interval that ends in one. Every
  // zone's offset and every change of it is a whole number of seconds.
  const std::uint64_t label = labelAt(second);
  std::int64_t low = second;  // in the period
  std::int64_t high = second + step;
  for (int i = 0; i < 4 && labelAt(high) <= label; ++i) {
    low = high;
    high += step;
  }
  if (labelAt(high) <= label) {
    return high;  // a clock that will not move on: go on by the step
  }
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    (labelAt(middle) > label ? high : low) = middle;
  }
  return high;
}

std::int64_t PeriodCalendar::startOf(std::uint64_t label) const noexcept {
  const auto y = static_cast<std::int64_t>(label / 1000000);
  const auto m = static_cast<unsigned>(label / 10000 % 100);
  const auto d = static_cast<unsigned>(label / 100 % 100);
  const auto h = static_cast<unsigned>(label % 100);
  const std::int64_t utcStart = daysFromCivil(y, m, d) * kDay + h * kHour;
  if (universal) {
    return utcStart;
  }
  // No zone is more than a day and a bit away from UTC.
  std::int64_t low = utcStart - 2 * kDay;
  std::int64_t high = utcStart + 2 * kDay;
  if (labelAt(low) >= label || labelAt(high) < label) {
    return utcStart;
  }
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    (labelAt(middle) >= label ? high : low) = middle;
  }
  return high;
}

std::string PeriodCalendar::text(std::uint64_t label) const {
  std::array<char, 32> out{};
  const auto y = static_cast<unsigned long long>(label / 1000000);
  const auto m = static_cast<unsigned>(label / 10000 % 100);
  const auto d = static_cast<unsigned>(label / 100 % 100);
  const auto h = static_cast<unsigned>(label % 100);
  const int length = hours ? std::snprintf(out.data(), out.size(),
                                           "%04llu-%02u-%02uT%02u", y, m, d, h)
                           : std::snprintf(out.data(), out.size(),
                                           "%04llu-%02u-%02u", y, m, d);
  return {out.data(), static_cast<std::size_t>(length)};
}

bool PeriodCalendar::parse(std::string_view text,
                           std::uint64_t& label) const noexcept {
  // YYYY-MM-DD, and THH for hours.
  if (text.size() != (hours ? 13U : 10U) || text[4] != '-' || text[7] != '-' ||
      (hours && text[10] != 'T')) {
    return false;
  }
  const auto number = [&](std::size_t at, std::size_t digits, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  unsigned y = 0;
  unsigned m = 0;
  unsigned d = 0;
  unsigned h = 0;
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d) ||
      (hours && !number(11, 2, h)) || m < 1 || m > 12 || d < 1 || d > 31 ||
      h > 23) {
    return false;
  }
  // Only a period this calendar has: February 30, or an hour that the
  // clock skips at the start of DST, names no file the sink could have
  // written.
  label = makeLabel(y, m, d, h);
  return labelAt(startOf(label)) == label;
}

}  // namespace tavik::sinks::detail
