#include "tavik/record/timestamp.h"

#include <array>
#include <cstring>
#include <ctime>

#include "platform/process.h"

namespace tavik {
namespace {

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

// "00" to "99", so that digits go out two at a time.
constexpr std::array<char, 200> makeDigitPairs() {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
constexpr std::array<char, 200> kDigitPairs = makeDigitPairs();

void putSixDigits(char* out, std::uint32_t value) noexcept {
  for (int i = 4; i >= 0; i -= 2) {
    std::memcpy(out + i, &kDigitPairs[std::size_t{2} * (value % 100)], 2);
    value /= 100;
  }
}

template <int Width>
void putDigits(char* out, std::uint64_t value) noexcept {
  for (int i = Width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since the epoch.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// "YYYY-MM-DDTHH:MM:SS" for a date and a second of its day.
void putDateTime(char* text, const CivilDate& date,
                 std::uint64_t secondOfDay) noexcept {
  putDigits<4>(text, static_cast<std::uint64_t>(date.year));
  text[4] = '-';
  putDigits<2>(text + 5, date.month);
  text[7] = '-';
  putDigits<2>(text + 8, date.day);
  text[10] = 'T';
  putDigits<2>(text + 11, secondOfDay / 3600);
  text[13] = ':';
  putDigits<2>(text + 14, secondOfDay / 60 % 60);
  text[16] = ':';
  putDigits<2>(text + 17, secondOfDay % 60);
}

// The second and its microseconds, clamped to years 0 to 9999.
void splitMicros(std::chrono::system_clock::time_point time,
                 std::int64_t& second, std::int64_t& fraction) noexcept {
  using std::chrono::microseconds;
  const std::int64_t micros =
      std::chrono::duration_cast<microseconds>(time.time_since_epoch()).count();
  second = floorDiv(micros, 1000000);
  fraction = micros - second * 1000000;
  if (second < kFirstSecond) {
    second = kFirstSecond;
    fraction = 0;
  } else if (second > kLastSecond) {
    second = kLastSecond;
    fraction = 999999;
  }
}

}  // namespace

void UtcTimestamp::format(std::chrono::system_clock::time_point time,
                          char* out) noexcept {
  std::int64_t second = 0;
  std::int64_t fraction = 0;
  splitMicros(time, second, fraction);
  if (second != cachedSecond) {
    const std::int64_t days = floorDiv(second, 86400);
    putDateTime(cachedText.data(), civilFromDays(days),
                static_cast<std::uint64_t>(second - days * 86400));
    cachedSecond = second;
  }
  std::memcpy(out, cachedText.data(), kSecondsSize);
  out[kSecondsSize] = '.';
  putSixDigits(out + kSecondsSize + 1, static_cast<std::uint32_t>(fraction));
  out[kSize - 1] = 'Z';
}

void LocalTimestamp::format(std::chrono::system_clock::time_point time,
                            char* out) noexcept {
  std::int64_t second = 0;
  std::int64_t fraction = 0;
  splitMicros(time, second, fraction);
  if (second != cachedSecond) {
    std::tm local{};
    std::int64_t offset = 0;  // seconds east of UTC
    if (platform::localCalendarTime(static_cast<std::time_t>(second), local)) {
      const std::int64_t localDays =
          daysFromCivil(std::int64_t{local.tm_year} + 1900,
                        static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday));
      offset = localDays * 86400 + std::int64_t{local.tm_hour} * 3600 +
               std::int64_t{local.tm_min} * 60 + local.tm_sec - second;
    }
    const std::int64_t localSecond = second + offset;
    const std::int64_t days = floorDiv(localSecond, 86400);
    putDateTime(cachedText.data(), civilFromDays(days),
                static_cast<std::uint64_t>(localSecond - days * 86400));
    const std::uint64_t minutes =
        static_cast<std::uint64_t>(offset < 0 ? -offset : offset) / 60;
    cachedOffset[0] = offset < 0 ? '-' : '+';
    putDigits<2>(cachedOffset.data() + 1, minutes / 60 % 100);
    cachedOffset[3] = ':';
    putDigits<2>(cachedOffset.data() + 4, minutes % 60);
    cachedSecond = second;
  }
  std::memcpy(out, cachedText.data(), kSecondsSize);
  out[kSecondsSize] = '.';
  putSixDigits(out + kSecondsSize + 1, static_cast<std::uint32_t>(fraction));
  std::memcpy(out + kSecondsSize + 7, cachedOffset.data(), cachedOffset.size());
}

}  // namespace tavik
