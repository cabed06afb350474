#ifndef TAVIK_RECORD_LAYOUT_H
#define TAVIK_RECORD_LAYOUT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "tavik/record/export.h"
#include "tavik/record/field_keys.h"
#include "tavik/record/record.h"
#include "tavik/record/timestamp.h"

namespace tavik {

namespace detail {
struct CompiledLayout;

// The text of one of a pattern's time formats for the second last written,
// up to each fraction of a second and after the last.
struct TimeCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::vector<char> text;
  std::vector<std::size_t> ends;
};
}  // namespace detail

// How a text sink turns a record into one line. A Layout is an immutable
// description, cheap to copy and safe to share between sinks and threads.
// None lets a message or a field forge a line, or a JSON member.
//
// - text(): "2026-12-11T15:43:24.123456Z [INFO] message", as every text sink
//   has always written it (the sink's `timestamps` option still applies).
// - json(): one JSON object per line: "time" (UTC, microseconds), "level",
//   "logger", "thread", "file", "line", "function", "message" (logger, file,
//   line and function left out when empty or unknown), then each field as a
//   member of its JSON type. A field whose key is one of those member names
//   is written with "_" in front ("_message"); of several fields whose keys
//   come out the same, only the first is written.
// - pattern("..."): the placeholders {time}, {time:local}, {level},
//   {logger}, {thread}, {file}, {line}, {function}, {message}, {fields}
//   (logfmt, key=value separated by spaces) between literal text, with {{
//   and }} for braces. Text placeholders are escaped as the text line's
//   message is; of several fields whose keys come out the same, only the
//   first is written. Every placeholder but {time} takes a spec as {fmt}
//   writes it, [[fill]align][0][width][.precision], applied to its text as
//   written: {level:<5}, {logger:>12.12} (precision cuts), {thread:06};
//   {level:l} writes the level in lower case. {time:FORMAT} and
//   {time:local:FORMAT} take strftime's conversions and %3f, %6f, %9f (%f)
//   for milliseconds, microseconds, nanoseconds: {time:%H:%M:%S.%3f}.
class TAVIK_RECORD_EXPORT Layout {
 public:
  enum class Kind { Text, Json, Pattern };

  // The text layout.
  Layout();

  static Layout text();
  static Layout json();
  // Parses the pattern once; throws std::invalid_argument naming the
  // placeholder and its offset for an unknown placeholder, a spec or a time
  // format it cannot honour, or an unbalanced brace.
  static Layout pattern(std::string_view pattern);

  [[nodiscard]] Kind kind() const noexcept;

 private:
  friend class RecordFormatter;
  explicit Layout(std::shared_ptr<const detail::CompiledLayout> compiledLayout);

  std::shared_ptr<const detail::CompiledLayout> compiled;
};

// Renders records as lines of one layout, with a newline at the end. The
// time of a line is never earlier than that of the line before it, so a file
// stays in order when the system clock is stepped back. Colour (ANSI SGR)
// wraps the level of the text and pattern layouts; JSON is never coloured.
// Allocates nothing per record (a record with more than 32 fields excepted);
// not thread-safe: each sink keeps one and uses it under its own lock.
class TAVIK_RECORD_EXPORT RecordFormatter {
 public:
  explicit RecordFormatter(Layout layout = Layout(), bool timestamps = true);

  // The most bytes format() writes for this record.
  [[nodiscard]] std::size_t maxSize(const Record& record) const noexcept;

  // Writes the record's line into out, which must have room for
  // maxSize(record) bytes, and returns its length.
  std::size_t format(const Record& record, char* out,
                     bool color = false) noexcept;

  [[nodiscard]] Layout::Kind kind() const noexcept;

 private:
  std::chrono::system_clock::time_point lineTime(
      std::chrono::system_clock::time_point time) noexcept;
  char* formatText(const Record& record, char* out, bool color) noexcept;
  char* formatJson(const Record& record, char* out) noexcept;
  char* formatPattern(const Record& record, char* out, bool color) noexcept;
  char* formatLogfmt(const Record& record, char* out) noexcept;

  Layout layout;
  bool withTimestamps;
  UtcTimestamp utc;
  LocalTimestamp local;
  std::chrono::system_clock::time_point lastTime =
      std::chrono::system_clock::time_point::min();
  // The keys of the line being written.
  FieldKeys keys;
  // One for each time format of the pattern.
  std::vector<detail::TimeCache> timeCaches;
};

}  // namespace tavik

#endif  // TAVIK_RECORD_LAYOUT_H
