#include "tavik/record/timestamp.h"

#include <array>
#include <cstring>
#include <ctime>

#include "platform/process.h"
#include "tavik/record/civil.h"

namespace tavik {
namespace {

using detail::CivilDate;
using detail::civilFromDays;
using detail::daysFromCivil;
using detail::floorDiv;
using detail::kFirstSecond;
using detail::kLastSecond;

using detail::kDigitPairs;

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

std::int64_t detail::localOffsetAt(std::int64_t second) noexcept {
  std::tm local{};
  if (!platform::localCalendarTime(static_cast<std::time_t>(second), local)) {
    return 0;
  }
  const std::int64_t localDays =
      daysFromCivil(std::int64_t{local.tm_year} + 1900,
                    static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday));
  return localDays * 86400 + std::int64_t{local.tm_hour} * 3600 +
         std::int64_t{local.tm_min} * 60 + local.tm_sec - second;
}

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
    const std::int64_t offset = detail::localOffsetAt(second);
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
