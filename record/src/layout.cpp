/*
 * Turns one log record into one line of output, as plain text, JSON or a compiled pattern, in a
 * buffer the caller supplies. A layout is a shared handle to an immutable compiled form, cheap to
 * copy; a formatter pairs one with the state it carries from line to line, such as the last time
 * shown and the keys already written. The caller asks for the largest size of a record first,
 * provides that much room, then formats the same record, since no writer here checks for the
 * buffer's end.
 */
#include "tavik/record/layout.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "pattern.h"
#include "tavik/record/escape.h"
#include "tavik/record/line_format.h"
#include "text_line.h"

namespace tavik {

namespace {

// A 64-bit integer takes at most 20 characters (18446744073709551615, or -9223372036854775808 with
// its sign), so 24 leaves room to spare.
constexpr std::size_t kNumberBound = 24;

using Part = detail::CompiledLayout::Part;

char* put(char* out, std::string_view text) noexcept {
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

template <typename T>
char* putNumber(char* out, T value) noexcept {
  // The result's error code is not read: an integer of up to 64 bits always fits in 24 bytes. No
  // terminating zero is written.
  return std::to_chars(out, out + 24, value).ptr;
}

std::shared_ptr<const detail::CompiledLayout> simpleLayout(Layout::Kind kind) {
  auto compiled = std::make_shared<detail::CompiledLayout>();
  compiled->kind = kind;
  return compiled;
}

// Whether a key is one of the member names of a JSON line, which fields may
// not take: time, level, logger, thread, file, line, function, message.
bool isJsonMember(std::string_view key) noexcept {
  // The length picks at most three names to compare with. The match is exact, so "Time" is not
  // reserved while "time" is.
  switch (key.size()) {
    case 4:
      return key == "time" || key == "file" || key == "line";
    case 5:
      return key == "level";
    case 6:
      return key == "logger" || key == "thread";
    case 7:
      return key == "message";
    case 8:
      return key == "function";
    default:
      return false;
  }
}

}  // namespace

Layout::Layout() : Layout(text()) {}

// The pointer must not be null: kind() and the formatter dereference it without a check.
Layout::Layout(std::shared_ptr<const detail::CompiledLayout> compiledLayout)
    : compiled(std::move(compiledLayout)) {}

Layout Layout::text() {
  // Built once, on the first call, and shared by every later one; the language makes that
  // initialization thread-safe.
  static const std::shared_ptr<const detail::CompiledLayout> compiled =
      simpleLayout(Kind::Text);
  return Layout(compiled);
}

Layout Layout::json() {
  static const std::shared_ptr<const detail::CompiledLayout> compiled =
      simpleLayout(Kind::Json);
  return Layout(compiled);
}

Layout Layout::pattern(std::string_view pattern) {
  return Layout(detail::parsePattern(pattern));
}

Layout::Kind Layout::kind() const noexcept { return compiled->kind; }

RecordFormatter::RecordFormatter(Layout layout, bool timestamps)
    : layout(std::move(layout)), withTimestamps(timestamps) {
  // One cache for each time format, in the same order, so that a segment's timeFormat indexes both
  // lists. It reads this->layout because the parameter of that name has been moved from.
  for (const detail::TimeFormat& format : this->layout.compiled->timeFormats) {
    timeCaches.push_back(format.makeCache());
  }
}

Layout::Kind RecordFormatter::kind() const noexcept { return layout.kind(); }

namespace {

// The most bytes a JSON line of the record takes: the members' names,
// quotes and separators, the time, the numbers, then each text at its worst.
std::size_t jsonBound(const Record& record) noexcept {
  // The fixed names, quotes, separators and ending come to 90 bytes, so 128 leaves 38 for the
  // level name and for the short stores of escapeJsonInline, which may run past the text.
  std::size_t size = 128 + UtcTimestamp::kSize + 3 * kNumberBound +
                     detail::jsonStringBound(
                         record.loggerName.size() + record.source.file.size() +
                         record.source.function.size() + record.message.size());
  for (const Field& field : record.fields) {
    // The 5 are the comma, the key's two quotes, the colon and the '_' that a reserved key gets. A
    // key "id" with an integer value counts 5 + 12 + 32 = 49.
    size += 5 + detail::jsonStringBound(field.key.size()) +
            detail::fieldValueBound(field.value);
  }
  return size;
}

}  // namespace

std::size_t RecordFormatter::maxSize(const Record& record) const noexcept {
  switch (layout.compiled->kind) {
    case Layout::Kind::Text:
      return LineFormatter::maxLineSize(record.message.size());
    case Layout::Kind::Json:
      return jsonBound(record);
    case Layout::Kind::Pattern:
      break;
  }
  return detail::patternBound(*layout.compiled, record);
}

// The buffer must hold maxSize() bytes for this same record. A call may change the last time, the
// time caches and the key list, so threads that share a formatter must take turns.
std::size_t RecordFormatter::format(const Record& record, char* out,
                                    bool color) noexcept {
  char* end = nullptr;
  switch (layout.compiled->kind) {
    case Layout::Kind::Text:
      end = formatText(record, out, color);
      break;
    case Layout::Kind::Json:
      end = formatJson(record, out);
      break;
    case Layout::Kind::Pattern:
      end = formatPattern(record, out, color);
      break;
  }
  return static_cast<std::size_t>(end - out);
}

std::chrono::system_clock::time_point RecordFormatter::lineTime(
    std::chrono::system_clock::time_point time) noexcept {
  // Times never go backwards from line to line: after a record at 10:00:05, one at 10:00:03 is
  // shown as 10:00:05 too, until the clock catches up.
  if (time < lastTime) {
    time = lastTime;
  }
  lastTime = time;
  return time;
}

char* RecordFormatter::formatText(const Record& record, char* out,
                                  bool color) noexcept {
  // Without timestamps the record's time leaves lastTime untouched. The flag matters to this
  // layout alone: JSON and patterns use the time regardless.
  const auto time = withTimestamps ? lineTime(record.time) : record.time;
  return detail::textLine(out, withTimestamps ? &utc : nullptr, time,
                          record.level, record.message, color);
}

namespace {
// Writes a string literal: its size is known, so this becomes a few stores.
template <std::size_t N>
char* putLiteral(char* out, const char (&text)[N]) noexcept {
  // N counts the literal's terminating zero, which is left out.
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

TAVIK_DETAIL_ALWAYS_INLINE char* jsonString(char* out,
                                            std::string_view text) noexcept {
  *out++ = '"';
  // For under 4 bytes this may store 4: "ab" goes out with two spaces after it, but 2 is returned,
  // and the closing quote lands on the first space.
  out += detail::escapeJsonInline(text, out);
  *out++ = '"';
  return out;
}
}  // namespace

char* RecordFormatter::formatJson(const Record& record, char* out) noexcept {
  out = putLiteral(out, R"({"time":")");
  utc.format(lineTime(record.time), out);
  out += UtcTimestamp::kSize;
  // The literal begins with the quote that closes the time.
  out = putLiteral(out, R"(","level":")");
  // The level name is copied unescaped, so it must hold nothing that JSON would escape.
  out = put(out, common::levelName(record.level));
  *out++ = '"';
  if (!record.loggerName.empty()) {
    out = putLiteral(out, ",\"logger\":");
    out = jsonString(out, record.loggerName);
  }
  out = putLiteral(out, ",\"thread\":");
  out = putNumber(out, record.threadId);
  if (!record.source.file.empty()) {
    out = putLiteral(out, ",\"file\":");
    out = jsonString(out, record.source.file);
  }
  if (record.source.line != 0) {
    out = putLiteral(out, ",\"line\":");
    out = putNumber(out, record.source.line);
  }
  if (!record.source.function.empty()) {
    out = putLiteral(out, ",\"function\":");
    out = jsonString(out, record.source.function);
  }
  out = putLiteral(out, ",\"message\":");
  out = jsonString(out, record.message);
  // The list keeps pointers to keys in the output, not copies, so those of the previous line must
  // go before this one starts.
  keys.clear();
  for (const Field& field : record.fields) {
    char* const start = out;
    *out++ = ',';
    *out++ = '"';
    char* const key = out;
    // A field "time" becomes "_time", even when the member it would clash with is left out of this
    // line.
    if (isJsonMember(field.key)) {
      *out++ = '_';
    }
    out += detail::escapeJsonInline(field.key, out);
    // Keys are compared as written, prefix and escapes included, and the first one wins: "time"
    // followed by "_time" keeps only the former. Going back to start also drops the comma.
    if (keys.repeats(key, static_cast<std::size_t>(out - key))) {
      out = start;
      continue;
    }
    *out++ = '"';
    *out++ = ':';
    if (field.value.type() == FieldValue::Type::String) {
      out = jsonString(out, field.value.asString());
    } else {
      out += detail::jsonValue(field.value, out);
    }
  }
  *out++ = '}';
  *out++ = '\n';
  return out;
}

char* RecordFormatter::formatLogfmt(const Record& record, char* out) noexcept {
  keys.clear();
  char* const start = out;
  for (const Field& field : record.fields) {
    char* const before = out;
    // A separator goes only between fields, and a dropped repeat takes its own back: a=1, a=2, b=3
    // gives "a=1 b=3". Keys "x y" and "x_y" both become "x_y", so the second is dropped.
    if (out != start) {
      *out++ = ' ';
    }
    char* const key = out;
    out += detail::logfmtKey(field.key, out);
    if (keys.repeats(key, static_cast<std::size_t>(out - key))) {
      out = before;
      continue;
    }
    *out++ = '=';
    out += detail::logfmtValue(field.value, out);
  }
  return out;
}

namespace {

// A pattern's level, with colour around the name (never around its fill).
char* putLevel(const detail::CompiledLayout::Segment& segment, LogLevel level,
               bool color, char* out) noexcept {
  if (!segment.hasSpec) {
    if (color) {
      out = put(out, detail::colorOf(level));
    }
    out = put(out, common::levelName(level));
    return color ? put(out, detail::kColorReset) : out;
  }
  // The padded text is ready for each level, in one piece or split around the name, so colour
  // codes never count towards the width.
  const detail::LevelText& text = segment.levels[detail::levelIndex(level)];
  if (!color) {
    return put(out, text.whole);
  }
  out = put(out, text.before);
  out = put(out, detail::colorOf(level));
  out = put(out, text.name);
  out = put(out, detail::kColorReset);
  return put(out, text.after);
}

// A pattern's number (the thread, the line), as its spec has it.
char* putNumberOf(const detail::CompiledLayout::Segment& segment,
                  std::uint64_t value, char* out) noexcept {
  return segment.hasSpec ? detail::putNumber(segment.spec, value, out)
                         : putNumber(out, value);
}

}  // namespace

char* RecordFormatter::formatPattern(const Record& record, char* out,
                                     bool color) noexcept {
  // Taken once, so that all the time placeholders of a line agree.
  const auto time = lineTime(record.time);
  const detail::CompiledLayout& compiled = *layout.compiled;
  // The literal written last, so that `{fields}` of a record with none can
  // take back the space put before it.
  const std::string* literalBefore = nullptr;
  for (const detail::CompiledLayout::Segment& segment : compiled.segments) {
    // Reset on every turn, so previous is set only when the segment just before was a literal.
    const std::string* const previous = std::exchange(literalBefore, nullptr);
    char* start = out;  // of the placeholder's text
    switch (segment.part) {
      case Part::Literal:
        out = put(out, segment.literal);
        literalBefore = &segment.literal;
        break;
      case Part::Time:
        utc.format(time, out);
        out += UtcTimestamp::kSize;
        break;
      case Part::LocalTime:
        local.format(time, out);
        out += LocalTimestamp::kSize;
        break;
      case Part::FormattedTime:
        out = compiled.timeFormats[segment.timeFormat].format(
            time, timeCaches[segment.timeFormat], out);
        break;
      case Part::Level:
        out = putLevel(segment, record.level, color, out);
        continue;
      case Part::Logger:
        // Escaping turns a newline into a backslash and 'n', so the record stays on one line; a
        // spec is applied below to the escaped text.
        out += escapeText(record.loggerName, out);
        break;
      case Part::Thread:
        out = putNumberOf(segment, record.threadId, out);
        continue;
      case Part::File:
        out += escapeText(record.source.file, out);
        break;
      case Part::Line:
        // Nothing for an unknown line, but its width.
        out = record.source.line != 0
                  ? putNumberOf(segment, record.source.line, out)
                  : (segment.hasSpec
                         ? detail::applySpec(segment.spec, true, out, out)
                         : out);
        // Like the level and the thread, the line number has had its spec applied already; a break
        // would apply it twice.
        continue;
      case Part::Function:
        out += escapeText(record.source.function, out);
        break;
      case Part::Message:
        out += escapeText(record.message, out);
        break;
      case Part::Fields:
        if (record.fields.empty() && previous != nullptr &&
            !previous->empty() && previous->back() == ' ') {
          // With "{message} {fields}" and no fields, the line ends right after the message. Moving
          // start along with out lets a spec's padding begin where the space was.
          start = --out;
        }
        out = formatLogfmt(record, out);
        break;
    }
    if (segment.hasSpec) {
      // Reworks the text from start to out in place and returns its new end, so start must still
      // mark where this placeholder began.
      out = detail::applySpec(segment.spec, false, start, out);
    }
  }
  *out++ = '\n';
  return out;
}

}  // namespace tavik
