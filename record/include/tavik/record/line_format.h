#ifndef TAVIK_RECORD_LINE_FORMAT_H
#define TAVIK_RECORD_LINE_FORMAT_H

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include "tavik/common/log_level.h"
#include "tavik/record/export.h"
#include "tavik/record/layout.h"
#include "tavik/record/timestamp.h"

namespace tavik {

// How a text sink lays out a record.
struct LineOptions {
  // Start each line of the text layout with the record's UTC time.
  bool timestamps = true;
  // Text (the default), JSON or a pattern; see tavik/record/layout.h.
  Layout layout = Layout();
};

// Writes text so that it cannot forge or break a line: '\' becomes "\\", LF
// "\n", CR "\r", every other byte below 0x20 but TAB, and 0x7F, "\xNN" with
// upper-case hex digits; TAB and bytes from 0x80 up pass unchanged. out must
// have room for 4 * text.size() bytes. Returns the number written.
TAVIK_RECORD_EXPORT std::size_t escapeText(std::string_view text,
                                           char* out) noexcept;

// Renders one record as one line, "2026-12-11T15:43:24.123456Z [INFO] text\n"
// or, without timestamps, "[INFO] text\n", with the text escaped by
// escapeText and any level named by common::levelName. With colour, ANSI SGR
// codes wrap the "[LEVEL]" field only. The time of a line is never earlier
// than that of the line before it, so a file stays in order when the system
// clock is stepped back. Allocates nothing; not thread-safe: each sink keeps
// one and uses it under its own lock.
class TAVIK_RECORD_EXPORT LineFormatter {
 public:
  explicit LineFormatter(LineOptions lineOptions = {}) noexcept
      : options(std::move(lineOptions)) {}

  // The most bytes a line can take for a message of this many bytes.
  static constexpr std::size_t maxLineSize(std::size_t messageSize) noexcept {
    return kMaxFrameSize + 4 * messageSize;
  }

  // Writes the line for a record made now into out, which must have room for
  // maxLineSize(message.size()) bytes, and returns its length.
  std::size_t format(common::LogLevel level, std::string_view message,
                     char* out, bool color = false) noexcept {
    return format(level, message, std::chrono::system_clock::now(), out, color);
  }

  // The same for a record made at the given time.
  std::size_t format(common::LogLevel level, std::string_view message,
                     std::chrono::system_clock::time_point time, char* out,
                     bool color = false) noexcept;

  [[nodiscard]] const LineOptions& lineOptions() const noexcept {
    return options;
  }

 private:
  // Timestamp, space, the longest colour code, "[UNKNOWN]", reset, space, LF.
  static constexpr std::size_t kMaxFrameSize = 64;

  LineOptions options;
  UtcTimestamp timestamp;
  std::chrono::system_clock::time_point lastTime =
      std::chrono::system_clock::time_point::min();
};

}  // namespace tavik

#endif  // TAVIK_RECORD_LINE_FORMAT_H
