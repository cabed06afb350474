#include "tavik/sinks/line_format.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavik::sinks {
namespace {

using common::LogLevel;

// What escapeText does with each byte: 0 passes it, 'x' writes "\xNN", any
// other value is the letter written after a backslash.
constexpr std::array<char, 256> makeEscapeTable() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'x';
  }
  table['\t'] = 0;
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\\'] = '\\';
  table[0x7F] = 'x';
  return table;
}
constexpr std::array<char, 256> kEscape = makeEscapeTable();
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// SGR colour of the "[LEVEL]" field: the quieter levels dim and cyan, the
// louder ones yellow and red, bold red for Fatal, magenta for a level with no
// name.
std::string_view colorOf(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[2m";
    case LogLevel::Debug:
      return "\x1b[36m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Fatal:
      return "\x1b[1;31m";
  }
  return "\x1b[35m";
}
constexpr std::string_view kColorReset = "\x1b[0m";

char* put(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Whether any of sixteen bytes is below 0x20, a '\\' or 0x7F. Written with
// the vector extensions of GCC and Clang, which become a few SIMD
// instructions where the target has them and plain code where it does not.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockSize = sizeof(Block);

bool mayNeedEscape(const char* p) noexcept {
  Block bytes;
  std::memcpy(&bytes, p, kBlockSize);
  const auto hits = (bytes < 0x20) | (bytes == '\\') | (bytes == 0x7F);
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &hits, kBlockSize);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

std::size_t escapeText(std::string_view text, char* out) noexcept {
  char* const start = out;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (p != end) {
    // Most text needs nothing rewritten: copy it a block at a time. The output
    // never gets ahead of the input here, so its room suffices.
    while (static_cast<std::size_t>(end - p) >= kBlockSize &&
           !mayNeedEscape(p)) {
      std::memcpy(out, p, kBlockSize);
      p += kBlockSize;
      out += kBlockSize;
    }
    // Byte by byte through the block that may hold one (TAB, say), or the
    // tail.
    const char* const stop =
        static_cast<std::size_t>(end - p) > kBlockSize ? p + kBlockSize : end;
    for (; p != stop; ++p) {
      const auto byte = static_cast<unsigned char>(*p);
      const char action = kEscape[byte];
      if (action == 0) {
        *out++ = *p;
        continue;
      }
      *out++ = '\\';
      if (action == 'x') {
        *out++ = 'x';
        *out++ = kHexDigits[byte >> 4U];
        *out++ = kHexDigits[byte & 0x0FU];
      } else {
        *out++ = action;
      }
    }
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t LineFormatter::format(LogLevel level, std::string_view message,
                                  std::chrono::system_clock::time_point time,
                                  char* out, bool color) noexcept {
  char* const start = out;
  if (options.timestamps) {
    if (time < lastTime) {
      time = lastTime;
    }
    lastTime = time;
    timestamp.format(time, out);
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
  out += escapeText(message, out);
  *out++ = '\n';
  return static_cast<std::size_t>(out - start);
}

}  // namespace tavik::sinks
