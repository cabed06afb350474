#ifndef TAVIK_RECORD_SRC_TIME_FORMAT_H
#define TAVIK_RECORD_SRC_TIME_FORMAT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/record/layout.h"

namespace tavik::detail {

// A pattern's time format, `{time:%H:%M:%S.%3f}`: strftime's conversions
// for the date, the time of day and the offset, written by hand (no locale,
// no allocation per line), and %f, %3f, %6f, %9f for the fraction of the
// second. Everything but the fraction depends only on the second, so a
// TimeCache keeps that text for the last second written and a line costs a
// copy and the fraction's digits. Immutable once parsed; parse() throws
// std::invalid_argument saying what is wrong and at which offset of the
// format.
class TimeFormat {
 public:
  static TimeFormat parse(std::string_view format, bool local);

  // A cache sized for this format, made before any line is written.
  [[nodiscard]] TimeCache makeCache() const;

  // format() copies the text in blocks, and may write up to this many bytes
  // past what it returns.
  static constexpr std::size_t kSlack = 32;

  // The most bytes format() writes, the slack aside.
  [[nodiscard]] std::size_t maxSize() const noexcept { return bound; }

  char* format(std::chrono::system_clock::time_point time, TimeCache& cache,
               char* out) const noexcept;

 private:
  enum class Op : std::uint8_t {
    Literal,
    Year,
    Year2,
    Century,
    Month,
    Day,
    DaySpaced,
    Hour,
    Hour12,
    Minute,
    Second,
    AmPm,
    DayOfYear,
    WeekdayName,
    WeekdayShort,
    WeekdayMonday1,
    WeekdaySunday0,
    MonthName,
    MonthShort,
    Offset,
    OffsetColon,
    EpochSeconds,
    Fraction,
  };
  struct Piece {
    Op op;
    std::string literal;
  };

  void renderSecond(std::int64_t second, TimeCache& cache) const noexcept;

  std::vector<Piece> pieces;
  std::vector<std::uint8_t> fractionDigits;
  std::size_t bound = 0;
  bool localTime = false;
};

}  // namespace tavik::detail

#endif  // TAVIK_RECORD_SRC_TIME_FORMAT_H
