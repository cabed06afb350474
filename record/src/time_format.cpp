/*
 * Turns a strftime-like format into a list of pieces once, then renders times from that list
 * cheaply. The text of a whole second is kept in a cache that the caller passes in, and only the
 * fraction digits are worked out for each call. parse() has to come first, then makeCache() on the
 * parsed format, then format() with that cache. format() calls renderSecond() when the second
 * differs from the cached one, and splices the fractions in at the offsets recorded there.
 */
#include "time_format.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tavik/record/civil.h"

namespace tavik::detail {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays{
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The calendar fields of one second, in UTC or shifted to local time.
struct Calendar {
  // The second as passed in, without the offset, so that %s gives the same number in UTC and local
  // time.
  std::int64_t epochSecond;
  std::int64_t offset;  // seconds east of UTC
  CivilDate date;
  unsigned hour;
  unsigned minute;
  unsigned second;
  unsigned weekday;  // 0 for Sunday
  unsigned yearDay;  // 1 for 1 January
};

// Shifts the second by its offset first and then splits it as if it were UTC. Second -1 in UTC is
// day -1 and second of day 86399, which gives 23:59:59 on a Wednesday.
Calendar calendarOf(std::int64_t second, bool local) noexcept {
  Calendar calendar{};
  calendar.epochSecond = second;
  calendar.offset = local ? localOffsetAt(second) : 0;
  const std::int64_t shifted = second + calendar.offset;
  // Rounding down matters before 1970: rounding toward zero would leave a negative second of the
  // day, which the unsigned cast would turn into a huge one.
  const std::int64_t days = floorDiv(shifted, 86400);
  const auto secondOfDay = static_cast<unsigned>(shifted - days * 86400);
  calendar.date = civilFromDays(days);
  calendar.hour = secondOfDay / 3600;
  calendar.minute = secondOfDay / 60 % 60;
  calendar.second = secondOfDay % 60;
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = (days + 4) % 7;
  // The remainder of a negative number is negative in C++: day -5 gives -1, which becomes 6, a
  // Saturday.
  calendar.weekday = static_cast<unsigned>(weekday < 0 ? weekday + 7 : weekday);
  calendar.yearDay =
      static_cast<unsigned>(days - daysFromCivil(calendar.date.year, 1, 1) + 1);
  return calendar;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): value, then width.
char* putDigits(char* out, std::uint64_t value, int width,
                char pad = '0') noexcept {
  // Fills from the right, and once the value has run out writes the pad instead. The last place is
  // exempt, so 0 still shows a digit: 7 in width 2 with a space pad is " 7".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = (value == 0 && i != width - 1)
                 ? pad
                 : static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Indexed by the number of digits to drop from a nine-digit nanosecond count.
constexpr std::array<std::uint64_t, 10> kPowersOfTen{
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

using detail::kDigitPairs;

// `width` digits of `value`, zeros in front.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): value, then width.
char* putZeroPadded(char* out, std::uint64_t value, int width) noexcept {
  // Works from the right in pairs: 365 in width 3 puts "65" at offset 1, then '3' at 0. Higher
  // digits that don't fit are dropped, so exactly `width` bytes are written and the sizes parse()
  // adds up hold.
  int i = width;
  while (i >= 2) {
    i -= 2;
    std::memcpy(out + i, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (i == 1) {
    out[0] = static_cast<char>('0' + value % 10);
  }
  return out + width;
}

char* put(char* out, std::string_view text) noexcept {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

// The sign is written apart from the size, so the divisions work on a positive number: -12600 is
// 210 minutes, "-0330" or "-03:30". Seconds of an offset are dropped.
char* putOffset(char* out, std::int64_t offset, bool colon) noexcept {
  *out++ = offset < 0 ? '-' : '+';
  const auto minutes =
      static_cast<std::uint64_t>(offset < 0 ? -offset : offset) / 60;
  out = putZeroPadded(out, minutes / 60 % 100, 2);
  if (colon) {
    *out++ = ':';
  }
  return putZeroPadded(out, minutes % 60, 2);
}

}  // namespace

// Besides the pieces, this adds up the most bytes they can write and lists the digit count of each
// fraction in order. Bad formats throw std::invalid_argument, which PatternParser::timeSpec()
// rewords with the pattern's name.
TimeFormat TimeFormat::parse(std::string_view format, bool local) {
  TimeFormat parsed;
  parsed.localTime = local;
  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) {
      parsed.bound += literal.size();
      parsed.pieces.push_back({Op::Literal, std::move(literal)});
      // A moved-from string has an unspecified value, so it is cleared before more text is
      // gathered.
      literal.clear();
    }
  };
  const auto add = [&](Op op, std::size_t size) {
    // Pending literal text must become a piece before the conversion, or the two would swap places
    // in the output.
    flush();
    parsed.pieces.push_back({op, {}});
    parsed.bound += size;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '\n' || c == '\r') {
      throw std::invalid_argument("a line break in a time format at offset " +
                                  std::to_string(i));
    }
    if (c != '%') {
      literal += c;
      continue;
    }
    if (i + 1 == format.size()) {
      throw std::invalid_argument("a '%' ending the time format at offset " +
                                  std::to_string(i));
    }
    // The offset of the '%', kept for the error message because `i` moves on over the conversion.
    const std::size_t at = i;
    char conversion = format[++i];
    // Plain %f gives six digits. A digit counts as a precision only with an 'f' right after it:
    // %3f gives three, while %3H fails as the unknown conversion '3'.
    std::uint8_t digits = 6;
    if (conversion >= '1' && conversion <= '9' && i + 1 < format.size() &&
        format[i + 1] == 'f') {
      digits = static_cast<std::uint8_t>(conversion - '0');
      conversion = format[++i];
    } else if (conversion == ':' && i + 1 < format.size() &&
               format[i + 1] == 'z') {
      ++i;
      add(Op::OffsetColon, 6);  // %:z, "+01:00"
      continue;
    }
    switch (conversion) {
      case '%':
        // Joins the surrounding literal, so it doesn't count as a conversion: "100%%" alone is
        // rejected below.
        literal += '%';
        break;
      case 't':
        literal += '\t';
        break;
      case 'Y':
        add(Op::Year, 4);
        break;
      case 'y':
        add(Op::Year2, 2);
        break;
      case 'C':
        add(Op::Century, 2);
        break;
      case 'm':
        add(Op::Month, 2);
        break;
      case 'd':
        add(Op::Day, 2);
        break;
      case 'e':
        add(Op::DaySpaced, 2);
        break;
      case 'H':
        add(Op::Hour, 2);
        break;
      case 'I':
        add(Op::Hour12, 2);
        break;
      case 'M':
        add(Op::Minute, 2);
        break;
      case 'S':
        add(Op::Second, 2);
        break;
      case 'p':
        add(Op::AmPm, 2);
        break;
      case 'j':
        add(Op::DayOfYear, 3);
        break;
      case 'A':
        // The longest weekday name, "Wednesday", has nine letters, as does "September" for %B.
        add(Op::WeekdayName, 9);
        break;
      case 'a':
        add(Op::WeekdayShort, 3);
        break;
      case 'u':
        add(Op::WeekdayMonday1, 1);
        break;
      case 'w':
        add(Op::WeekdaySunday0, 1);
        break;
      case 'B':
        add(Op::MonthName, 9);
        break;
      case 'b':
      case 'h':
        add(Op::MonthShort, 3);
        break;
      case 'z':
        add(Op::Offset, 5);
        break;
      case 's':
        // A sign and the 19 digits of the largest 64-bit signed value.
        add(Op::EpochSeconds, 20);
        break;
      case 'F':
        add(Op::Year, 4);
        literal += '-';
        add(Op::Month, 2);
        literal += '-';
        add(Op::Day, 2);
        break;
      case 'T':
        add(Op::Hour, 2);
        literal += ':';
        add(Op::Minute, 2);
        literal += ':';
        add(Op::Second, 2);
        break;
      case 'R':
        add(Op::Hour, 2);
        literal += ':';
        add(Op::Minute, 2);
        break;
      case 'D':
        add(Op::Month, 2);
        literal += '/';
        add(Op::Day, 2);
        literal += '/';
        add(Op::Year2, 2);
        break;
      case 'f':
        add(Op::Fraction, digits);
        // Has to stay in step with the Fraction pieces, since format() pairs the n-th entry here
        // with the n-th offset in the cache.
        parsed.fractionDigits.push_back(digits);
        break;
      default:
        throw std::invalid_argument("unknown time conversion '%" +
                                    std::string(format.substr(at + 1, i - at)) +
                                    "' at offset " + std::to_string(at));
    }
  }
  flush();
  bool anyConversion = false;
  for (const Piece& piece : parsed.pieces) {
    anyConversion = anyConversion || piece.op != Op::Literal;
  }
  // An empty format ends up here too, as it has no pieces at all.
  if (!anyConversion) {
    throw std::invalid_argument(
        "a time format with no conversion (such as %H:%M:%S)");
  }
  return parsed;
}

TimeCache TimeFormat::makeCache() const {
  TimeCache cache;
  // format() may read kSlack bytes from any offset up to the end of the text, so the buffer needs
  // that much beyond the bound.
  cache.text.resize(bound + kSlack);
  // One end for the text before each fraction, and one for the text after the last.
  cache.ends.resize(fractionDigits.size() + 1);
  return cache;
}

// Leaves the fractions out and notes where they belong. For "%T.%3fZ" the text is like
// "12:34:56.Z", with ends 9 and 10.
void TimeFormat::renderSecond(std::int64_t second,
                              TimeCache& cache) const noexcept {
  const Calendar calendar = calendarOf(second, localTime);
  char* const begin = cache.text.data();
  char* out = begin;
  std::size_t chunk = 0;
  for (const Piece& piece : pieces) {
    switch (piece.op) {
      case Op::Literal:
        out = put(out, piece.literal);
        break;
      case Op::Year:
        out = putZeroPadded(out, static_cast<std::uint64_t>(calendar.date.year),
                            4);
        break;
      case Op::Year2:
        out = putZeroPadded(
            out, static_cast<std::uint64_t>(calendar.date.year % 100), 2);
        break;
      case Op::Century:
        out = putZeroPadded(
            out, static_cast<std::uint64_t>(calendar.date.year / 100), 2);
        break;
      case Op::Month:
        out = putZeroPadded(out, calendar.date.month, 2);
        break;
      case Op::Day:
        out = putZeroPadded(out, calendar.date.day, 2);
        break;
      case Op::DaySpaced:
        out = putDigits(out, calendar.date.day, 2, ' ');
        break;
      case Op::Hour:
        out = putZeroPadded(out, calendar.hour, 2);
        break;
      case Op::Hour12:
        // Maps 0 to 12, 12 to 12 and 13 to 1.
        out = putZeroPadded(out, (calendar.hour + 11) % 12 + 1, 2);
        break;
      case Op::Minute:
        out = putZeroPadded(out, calendar.minute, 2);
        break;
      case Op::Second:
        out = putZeroPadded(out, calendar.second, 2);
        break;
      case Op::AmPm:
        out = put(out, calendar.hour < 12 ? "AM" : "PM");
        break;
      case Op::DayOfYear:
        out = putZeroPadded(out, calendar.yearDay, 3);
        break;
      case Op::WeekdayName:
        out = put(out, kWeekdays[calendar.weekday]);
        break;
      case Op::WeekdayShort:
        out = put(out, kWeekdays[calendar.weekday].substr(0, 3));
        break;
      case Op::WeekdayMonday1:
        out =
            putZeroPadded(out, calendar.weekday == 0 ? 7 : calendar.weekday, 1);
        break;
      case Op::WeekdaySunday0:
        out = putZeroPadded(out, calendar.weekday, 1);
        break;
      case Op::MonthName:
        out = put(out, kMonths[calendar.date.month - 1]);
        break;
      case Op::MonthShort:
        out = put(out, kMonths[calendar.date.month - 1].substr(0, 3));
        break;
      case Op::Offset:
        out = putOffset(out, calendar.offset, false);
        break;
      case Op::OffsetColon:
        out = putOffset(out, calendar.offset, true);
        break;
      case Op::EpochSeconds:
        out = std::to_chars(out, out + 20, calendar.epochSecond).ptr;
        break;
      case Op::Fraction:
        // Writes no bytes: the digits change within the second, so format() puts them in at this
        // offset.
        cache.ends[chunk++] = static_cast<std::size_t>(out - begin);
        break;
    }
  }
  cache.ends[chunk] = static_cast<std::size_t>(out - begin);
  // The second is the cache's only key. A cache shared between two formats would hand one the
  // other's text.
  cache.second = second;
}

// Writes to the cache as well as to `out`, so threads calling at the same time need a cache each.
// `out` needs kSlack bytes of room beyond the text, which patternBound() counts in.
char* TimeFormat::format(std::chrono::system_clock::time_point time,
                         TimeCache& cache, char* out) const noexcept {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Rounding down keeps the fraction from going negative: a quarter second before 1970 is second
  // -1 and 750000000 nanoseconds.
  const auto whole = std::chrono::floor<seconds>(time);
  std::int64_t second = whole.time_since_epoch().count();
  auto fraction = static_cast<std::uint64_t>(
      std::chrono::duration_cast<nanoseconds>(time - whole).count());
  // Times out of range are pinned to the first or last moment that can be written, fraction
  // included.
  if (second < kFirstSecond) {
    second = kFirstSecond;
    fraction = 0;
  } else if (second > kLastSecond) {
    second = kLastSecond;
    fraction = 999999999;
  }
  if (second != cache.second) {
    renderSecond(second, cache);
  }
  const char* const text = cache.text.data();
  std::size_t from = 0;
  // The cached text up to `to`: a short piece in one fixed-size copy,
  // which the compiler makes a few moves (the cache and the line both
  // have room past the piece).
  const auto copyTo = [&out, &from, text](std::size_t to) {
    const std::size_t size = to - from;
    // The extra bytes copied are overwritten by what follows or lie past the returned end.
    if (size <= kSlack) {
      std::memcpy(out, text + from, kSlack);
    } else {
      std::memcpy(out, text + from, size);
    }
    out += size;
    from = to;
  };
  for (std::size_t i = 0; i < fractionDigits.size(); ++i) {
    copyTo(cache.ends[i]);
    const std::uint8_t digits = fractionDigits[i];
    // Cuts rather than rounds: 123456789 with three digits is 123, and 999999999 is 999, so no
    // carry can reach the cached second.
    out = putZeroPadded(out, fraction / kPowersOfTen[9 - digits], digits);
  }
  // The text after the last fraction, or all of it when the format has none.
  copyTo(cache.ends[fractionDigits.size()]);
  return out;
}

}  // namespace tavik::detail
