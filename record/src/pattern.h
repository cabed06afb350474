#ifndef TAVIK_RECORD_SRC_PATTERN_H
#define TAVIK_RECORD_SRC_PATTERN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/record/layout.h"
#include "tavik/record/record.h"
#include "time_format.h"

namespace tavik::detail {

// How a placeholder's text is cut and padded: {fmt}'s
// [[fill]align][0][width][.precision], counted in characters (an escape
// such as \n or \x1B counts as the characters it is written with, and is
// never cut in two).
struct PatternSpec {
  static constexpr std::uint32_t kNoPrecision = 0xFFFFFFFFU;

  std::array<char, 4> fill{' ', 0, 0, 0};
  std::uint8_t fillSize = 1;
  char align = 0;  // '<', '>' or '^'; 0 for the placeholder's own
  bool lowerCase = false;
  std::uint32_t width = 0;
  std::uint32_t precision = kNoPrecision;
};

// A level's name as a spec writes it: the fill before and after the name
// apart, so that colour can wrap the name alone.
struct LevelText {
  std::string before;
  std::string name;
  std::string after;
  std::string whole;
};

// The levels a pattern writes in advance, in the order of LogLevel's
// values; the last stands for any value outside the named ones.
constexpr std::size_t kLevelTexts = 7;
constexpr std::size_t levelIndex(LogLevel level) noexcept {
  const auto value = static_cast<std::size_t>(level);
  return value < kLevelTexts - 1 ? value : kLevelTexts - 1;
}
constexpr LogLevel levelAt(std::size_t index) noexcept {
  return static_cast<LogLevel>(index < kLevelTexts - 1 ? index : 99);
}

// A parsed layout: for a pattern, its pieces in order.
struct CompiledLayout {
  enum class Part {
    Literal,
    Time,
    LocalTime,
    FormattedTime,
    Level,
    Logger,
    Thread,
    File,
    Line,
    Function,
    Message,
    Fields,
  };
  struct Segment {
    Part part = Part::Literal;
    std::string literal;
    bool hasSpec = false;
    PatternSpec spec;
    std::size_t timeFormat = 0;  // of a FormattedTime, in timeFormats
    std::array<LevelText, kLevelTexts> levels;  // of a Level with a spec
  };

  Layout::Kind kind = Layout::Kind::Text;
  std::vector<Segment> segments;
  std::vector<TimeFormat> timeFormats;
};

// Throws std::invalid_argument naming the pattern, the placeholder and its
// offset.
std::shared_ptr<const CompiledLayout> parsePattern(std::string_view text);

// The most bytes the pattern's line of the record takes.
std::size_t patternBound(const CompiledLayout& compiled,
                         const Record& record) noexcept;

// Cuts and pads the text a placeholder wrote at [begin, end), which has
// room for the spec's width in fill; returns the new end. Numbers are
// aligned right unless the spec says otherwise, text left.
char* applySpec(const PatternSpec& spec, bool number, char* begin,
                const char* end) noexcept;

// A number as the spec has it.
char* putNumber(const PatternSpec& spec, std::uint64_t value,
                char* out) noexcept;

}  // namespace tavik::detail

#endif  // TAVIK_RECORD_SRC_PATTERN_H
