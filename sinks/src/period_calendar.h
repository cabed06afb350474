#ifndef TAVIK_SINKS_PERIOD_CALENDAR_H
#define TAVIK_SINKS_PERIOD_CALENDAR_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::sinks::detail {

// Days or hours of the calendar, in UTC or in the process's time zone, as
// the periods a timed file sink names its files by. A period is known by
// its label, YYYYMMDDHH as a number (HH is 0 for days), so labels sort in
// time order. In local time a day runs from midnight to midnight however
// long it is (23 or 25 hours at a DST change), and an hour that the clock
// goes through twice is one period of two hours. Times are whole seconds
// since the Unix epoch. Copyable and immutable; thread-safe.
class PeriodCalendar {
 public:
  PeriodCalendar(bool hourly, bool utc) noexcept
      : hours(hourly), universal(utc) {}

  // The label of the period that holds this second.
  [[nodiscard]] std::uint64_t labelAt(std::int64_t second) const noexcept;

  // The first second after `second` that lies in a later period.
  [[nodiscard]] std::int64_t nextBoundary(std::int64_t second) const noexcept;

  // The first second of the period with this label, or of the first later
  // period when the clock skips it.
  [[nodiscard]] std::int64_t startOf(std::uint64_t label) const noexcept;

  // "2026-12-11" for a day, "2026-12-11T15" for an hour.
  [[nodiscard]] std::string text(std::uint64_t label) const;

  // Reads what text() writes, for this calendar's kind of period only, and
  // only for a period that exists (a real date; an hour the local clock
  // goes through).
  [[nodiscard]] bool parse(std::string_view text,
                           std::uint64_t& label) const noexcept;

 private:
  bool hours;
  bool universal;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_PERIOD_CALENDAR_H
