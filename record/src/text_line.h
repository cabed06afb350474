#ifndef TAVIK_RECORD_TEXT_LINE_H
#define TAVIK_RECORD_TEXT_LINE_H

#include <chrono>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/record/timestamp.h"

namespace tavik::detail {

// The ANSI SGR code that colours a level, and the code that ends it.
std::string_view colorOf(common::LogLevel level) noexcept;
inline constexpr std::string_view kColorReset = "\x1b[0m";

// Writes "TIME [LEVEL] text\n" (without "TIME " when stamp is null), the
// line the text layout and LineFormatter share, and returns its end.
char* textLine(char* out, UtcTimestamp* stamp,
               std::chrono::system_clock::time_point time,
               common::LogLevel level, std::string_view text,
               bool color) noexcept;

}  // namespace tavik::detail

#endif  // TAVIK_RECORD_TEXT_LINE_H
