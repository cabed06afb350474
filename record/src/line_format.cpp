#include "tavik/record/line_format.h"

#include <cstring>

#include "text_line.h"

namespace tavik {

namespace detail {

// SGR colour of the level: the quieter levels dim and cyan, the louder ones
// yellow and red, bold red for Fatal, magenta for a level with no name.
std::string_view colorOf(common::LogLevel level) noexcept {
  switch (level) {
    case common::LogLevel::Trace:
      return "\x1b[2m";
    case common::LogLevel::Debug:
      return "\x1b[36m";
    case common::LogLevel::Info:
      return "\x1b[32m";
    case common::LogLevel::Warn:
      return "\x1b[33m";
    case common::LogLevel::Error:
      return "\x1b[31m";
    case common::LogLevel::Fatal:
      return "\x1b[1;31m";
  }
  return "\x1b[35m";
}

namespace {
char* put(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}
}  // namespace

char* textLine(char* out, UtcTimestamp* stamp,
               std::chrono::system_clock::time_point time,
               common::LogLevel level, std::string_view text,
               bool color) noexcept {
  if (stamp != nullptr) {
    stamp->format(time, out);
    out += UtcTimestamp::kSize;
    *out++ = ' ';
  }
  if (color) {
    out = put(out, colorOf(level));
  }
  *out++ = '[';
  out = put(out, common::levelName(level));
  *out++ = ']';
  if (color) {
    out = put(out, kColorReset);
  }
  *out++ = ' ';
  out += escapeText(text, out);
  *out++ = '\n';
  return out;
}

}  // namespace detail

std::size_t LineFormatter::format(common::LogLevel level,
                                  std::string_view message,
                                  std::chrono::system_clock::time_point time,
                                  char* out, bool color) noexcept {
  if (options.timestamps) {
    if (time < lastTime) {
      time = lastTime;
    }
    lastTime = time;
  }
  char* const end =
      detail::textLine(out, options.timestamps ? &timestamp : nullptr, time,
                       level, message, color);
  return static_cast<std::size_t>(end - out);
}

}  // namespace tavik
