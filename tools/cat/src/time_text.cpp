/*
 * Turns date and time text into microseconds since the epoch and back. parseTime checks the date
 * itself, lets parseClock add the time of day, then asks parseZone for an offset. The running sum
 * counts civil seconds as if they were UTC until the last step, which either subtracts the offset
 * or hands the sum to fromLocal. appendUtcTime goes the other way and always writes UTC. Nothing
 * is kept between calls, but local times depend on the process's time zone through mktime.
 */
#include "time_text.h"

#include <ctime>

#include "tavik/record/civil.h"

namespace tavik::cat {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// The calendar arithmetic the library's timestamps are written with.
using detail::civilFromDays;
using detail::daysFromCivil;
using Civil = detail::CivilDate;

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a date's order
constexpr unsigned daysInMonth(std::int64_t year, unsigned month) noexcept {
  // The month must already be 1 to 12, since it indexes the table unchecked; parseTime tests it
  // first. February gets 29 days in 2000 and 2024 but 28 in 1900.
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` digits at text[at]; false when they are not all there.
bool digits(std::string_view text, std::size_t at, std::size_t count,
            unsigned& value) noexcept {
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool isDigit(std::string_view text, std::size_t at) noexcept {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// The offset east of UTC at text[at] ("Z", "+HH:MM", "+HHMM", "+HH"), in
// seconds; returns the bytes taken, 0 for none (local time).
std::size_t parseZone(std::string_view text, std::size_t at,
                      std::int64_t& offset) noexcept {
  if (at >= text.size()) {
    return 0;
  }
  if (text[at] == 'Z' || text[at] == 'z') {
    // The offset is zero here too, so only the returned 1 tells an explicit UTC from a missing
    // zone.
    offset = 0;
    return 1;
  }
  if (text[at] != '+' && text[at] != '-') {
    return 0;
  }
  unsigned hours = 0;
  unsigned minutes = 0;
  if (!digits(text, at + 1, 2, hours) || hours > 23) {
    return 0;
  }
  std::size_t size = 3;
  if (at + 3 < text.size() && text[at + 3] == ':' &&
      digits(text, at + 4, 2, minutes)) {
    size = 6;
  } else if (digits(text, at + 3, 2, minutes)) {
    size = 5;
  }
  if (minutes > 59) {
    return 0;
  }
  const std::int64_t seconds =
      std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60;
  offset = text[at] == '-' ? -seconds : seconds;
  return size;
}

// A local civil time as seconds since the epoch, by the C library's time
// zone rules; the civil time as UTC where they cannot tell.
std::int64_t fromLocal(std::int64_t civilSeconds) noexcept {
  // Division truncates toward zero, so negative values are shifted first to round down. For -1
  // this gives day -1 and second 86399, the end of 1969-12-31, not a negative time of day.
  const std::int64_t days =
      (civilSeconds >= 0 ? civilSeconds : civilSeconds - 86399) / 86400;
  const Civil date = civilFromDays(days);
  const std::int64_t second = civilSeconds - days * 86400;
  std::tm local{};
  local.tm_year = static_cast<int>(date.year - 1900);
  local.tm_mon = static_cast<int>(date.month) - 1;
  local.tm_mday = static_cast<int>(date.day);
  local.tm_hour = static_cast<int>(second / 3600);
  local.tm_min = static_cast<int>(second / 60 % 60);
  local.tm_sec = static_cast<int>(second % 60);
  // A negative flag makes mktime work out itself whether daylight saving time applies on that
  // date.
  local.tm_isdst = -1;
  const std::time_t result = std::mktime(&local);
  return result == static_cast<std::time_t>(-1)
             ? civilSeconds
             : static_cast<std::int64_t>(result);
}

// "HH:MM[:SS[.fraction]]" at text[at]; adds to seconds and micros.
std::size_t parseClock(
    std::string_view text, std::size_t at,
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): as they add up
    std::int64_t& seconds, std::int64_t& micros) noexcept {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  if (!digits(text, at, 2, hour) || at + 2 >= text.size() ||
      text[at + 2] != ':' || !digits(text, at + 3, 2, minute) || hour > 23 ||
      minute > 59) {
    return 0;
  }
  std::size_t i = at + 5;
  if (i < text.size() && text[i] == ':' && digits(text, i + 1, 2, second)) {
    if (second > 60) {
      return 0;
    }
    i += 3;
    // The separator is taken only when a digit follows, so in "12:00:05." the final dot is left
    // unread.
    if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') &&
        isDigit(text, i + 1)) {
      ++i;
      // The first digit is worth 100000 microseconds, so ".5" adds 500000. After six digits the
      // scale reaches 0: further digits are consumed but add nothing, which truncates and does not
      // round.
      std::int64_t scale = 100000;
      while (isDigit(text, i)) {
        micros += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
  }
  // A leap second is the last microsecond of its minute.
  if (second == 60) {
    second = 59;
    micros = kMicrosPerSecond - 1;
  }
  seconds += std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return i - at;
}

}  // namespace

std::size_t parseTime(std::string_view text, std::int64_t& micros,
                      bool dateAlone, bool utcWithoutOffset) noexcept {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month)) {
    return 0;
  }
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400;
  std::int64_t fraction = 0;
  std::size_t size = 10;
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) {
    // When parseClock returns 0 it has changed neither sum, so the date's midnight still stands
    // and size stays 10.
    const std::size_t clock = parseClock(text, 11, seconds, fraction);
    if (clock != 0) {
      size = 11 + clock;
    }
  }
  // With dateAlone, a date followed by something that is no clock still counts, and its 10 bytes
  // are reported.
  if (size == 10 && !dateAlone) {
    return 0;
  }
  std::int64_t offset = 0;
  const std::size_t zone = size == 10 ? 0 : parseZone(text, size, offset);
  if (zone == 0 && !utcWithoutOffset) {
    seconds = fromLocal(seconds);
  } else {
    // Local time runs ahead of UTC east of it, so "2024-03-01T12:00+02:00" loses 7200 seconds and
    // becomes 10:00 UTC, with 16 + 6 = 22 bytes taken. Without a zone, offset is still 0 here.
    seconds -= offset;
  }
  // The output is written only on success; every earlier return leaves the caller's value as it
  // was.
  micros = seconds * kMicrosPerSecond + fraction;
  return size + zone;
}

void appendUtcTime(std::int64_t micros, std::string& out) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Rounds down for negative times so that the fraction is never negative: -1 gives second -1 and
  // fraction 999999.
  std::int64_t second = micros >= 0 ? micros / kMicrosPerSecond
                                    : -((-(micros + 1)) / kMicrosPerSecond) - 1;
  std::int64_t fraction = micros - second * kMicrosPerSecond;
  // Clamping keeps the year within four digits, the width it is written with below.
  if (second < kFirst) {
    second = kFirst;
    fraction = 0;
  } else if (second > kLast) {
    second = kLast;
    fraction = kMicrosPerSecond - 1;
  }
  const std::int64_t days = (second >= 0 ? second : second - 86399) / 86400;
  const Civil date = civilFromDays(days);
  const std::int64_t ofDay = second - days * 86400;
  char text[27];
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where, how long
  const auto put = [&text](std::size_t at, std::size_t width,
                           std::uint64_t value) {
    // Fills from the last digit back, padding with zeros: put(5, 2, 3) writes "03". Digits beyond
    // the width would be dropped.
    for (std::size_t i = at + width; i-- > at;) {
      text[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, 4, static_cast<std::uint64_t>(date.year));
  put(5, 2, date.month);
  put(8, 2, date.day);
  put(11, 2, static_cast<std::uint64_t>(ofDay / 3600));
  put(14, 2, static_cast<std::uint64_t>(ofDay / 60 % 60));
  put(17, 2, static_cast<std::uint64_t>(ofDay % 60));
  put(20, 6, static_cast<std::uint64_t>(fraction));
  text[4] = text[7] = '-';
  text[10] = 'T';
  text[13] = text[16] = ':';
  text[19] = '.';
  text[26] = 'Z';
  // The buffer has no terminating null, so the length must be passed.
  out.append(text, 27);
}

}  // namespace tavik::cat
