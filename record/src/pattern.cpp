#include "pattern.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tavik/record/escape.h"

namespace tavik::detail {

namespace {

using Part = CompiledLayout::Part;

constexpr std::size_t kNumberBound = 24;
constexpr std::size_t kLevelBound =
    24;  // "UNKNOWN" inside the longest colour codes
// The widest a spec may ask for: a line stays a line.
constexpr std::uint32_t kMostColumns = 4096;

struct Placeholder {
  std::string_view name;
  Part part;
};
constexpr std::array<Placeholder, 9> kPlaceholders{{
    {"time", Part::Time},
    {"level", Part::Level},
    {"logger", Part::Logger},
    {"thread", Part::Thread},
    {"file", Part::File},
    {"line", Part::Line},
    {"function", Part::Function},
    {"message", Part::Message},
    {"fields", Part::Fields},
}};

char* put(char* out, std::string_view text) noexcept {
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

bool isNumber(Part part) noexcept {
  return part == Part::Thread || part == Part::Line;
}

// The length of the UTF-8 character whose first byte this is (1 for a
// stray continuation byte).
std::size_t characterSize(unsigned char lead) noexcept {
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  return lead >= 0xC0 ? 2 : 1;
}

bool isAlign(char c) noexcept { return c == '<' || c == '>' || c == '^'; }

// A spec as it is read, left to right: each step takes its part from the
// front of `rest`, or says what is wrong with it.
struct SpecReader {
  std::string_view rest;
  Part part;
  PatternSpec& spec;

  [[nodiscard]] bool next(char c) const noexcept {
    return !rest.empty() && rest.front() == c;
  }
  [[nodiscard]] bool nextIsDigit() const noexcept {
    return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
  }

  // [[fill]align]
  void fillAndAlign() noexcept {
    if (rest.empty()) {
      return;
    }
    const std::size_t fillSize =
        characterSize(static_cast<unsigned char>(rest.front()));
    if (fillSize < rest.size() && isAlign(rest[fillSize])) {
      std::memcpy(spec.fill.data(), rest.data(), fillSize);
      spec.fillSize = static_cast<std::uint8_t>(fillSize);
      spec.align = rest[fillSize];
      rest.remove_prefix(fillSize + 1);
    } else if (isAlign(rest.front())) {
      spec.align = rest.front();
      rest.remove_prefix(1);
    }
  }

  // [0]: zeros in front of a number.
  [[nodiscard]] std::string zero() noexcept {
    if (!next('0')) {
      return {};
    }
    if (!isNumber(part)) {
      return "'0' pads numbers only";
    }
    if (spec.align == 0) {
      spec.fill = {'0', 0, 0, 0};
      spec.fillSize = 1;
      spec.align = '>';
    }
    rest.remove_prefix(1);
    return {};
  }

  [[nodiscard]] std::string number(std::uint32_t& value) {
    const char* const first = rest.data();
    const auto [end, error] =
        std::from_chars(first, first + rest.size(), value);
    if (error != std::errc() || value > kMostColumns) {
      return "a width or precision over " + std::to_string(kMostColumns);
    }
    rest.remove_prefix(static_cast<std::size_t>(end - first));
    return {};
  }

  // [width][.precision]
  [[nodiscard]] std::string widthAndPrecision() {
    if (nextIsDigit()) {
      if (std::string wrong = number(spec.width); !wrong.empty()) {
        return wrong;
      }
    }
    if (!next('.')) {
      return {};
    }
    rest.remove_prefix(1);
    if (!nextIsDigit()) {
      return "a precision needs its digits";
    }
    return number(spec.precision);
  }

  // [type]: 'l' (lower case) for the level, 's' for text, 'd' for numbers.
  [[nodiscard]] std::string type() {
    if (rest.size() == 1 && rest.front() == 'l' && part == Part::Level) {
      spec.lowerCase = true;
      rest.remove_prefix(1);
    } else if (rest.size() == 1 &&
               rest.front() == (isNumber(part) ? 'd' : 's')) {
      rest.remove_prefix(1);
    }
    if (!rest.empty()) {
      std::string wrong = "unexpected '";
      wrong += rest;
      wrong += '\'';
      return wrong;
    }
    return {};
  }
};

// Reads a spec; returns what is wrong with it, or nothing.
std::string readSpec(std::string_view text, Part part, PatternSpec& spec) {
  SpecReader reader{text, part, spec};
  reader.fillAndAlign();
  std::string wrong = reader.zero();
  if (wrong.empty()) {
    wrong = reader.widthAndPrecision();
  }
  if (wrong.empty()) {
    wrong = reader.type();
  }
  return wrong;
}

// Writes `count` fill characters. A one-byte fill goes out eight at a time,
// and may write up to seven bytes past them: patternBound() leaves room.
char* putFill(const PatternSpec& spec, std::size_t count, char* out) noexcept {
  if (spec.fillSize == 1) {
    const std::uint64_t word =
        0x0101010101010101U * static_cast<unsigned char>(spec.fill[0]);
    for (std::size_t i = 0; i < count; i += 8) {
      std::memcpy(out + i, &word, 8);
    }
    return out + count;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out, spec.fill.data(), spec.fillSize);
    out += spec.fillSize;
  }
  return out;
}

// The fill before and after text of `columns` characters.
std::pair<std::size_t, std::size_t> paddingOf(const PatternSpec& spec,
                                              bool number,
                                              std::size_t columns) noexcept {
  if (columns >= spec.width) {
    return {0, 0};
  }
  const std::size_t pad = spec.width - columns;
  const char align = spec.align != 0 ? spec.align : number ? '>' : '<';
  const std::size_t before = align == '>' ? pad : align == '^' ? pad / 2 : 0;
  return {before, pad - before};
}

// A level's name as the spec has it, padded.
LevelText levelText(const PatternSpec& spec, LogLevel level) {
  std::string name = common::levelName(level);
  if (spec.lowerCase) {
    for (char& c : name) {
      c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (spec.precision < name.size()) {
    name.resize(spec.precision);
  }
  const auto [before, after] = paddingOf(spec, false, name.size());
  LevelText text;
  text.before.resize(before * spec.fillSize);
  putFill(spec, before, text.before.data());
  text.name = std::move(name);
  text.after.resize(after * spec.fillSize);
  putFill(spec, after, text.after.data());
  text.whole = text.before + text.name + text.after;
  return text;
}

}  // namespace

namespace {

// Reads a pattern into its segments; each failure throws, naming the
// pattern, what is wrong and where.
class PatternParser {
 public:
  explicit PatternParser(std::string_view pattern)
      : text(pattern), compiled(std::make_shared<CompiledLayout>()) {
    compiled->kind = Layout::Kind::Pattern;
  }

  std::shared_ptr<const CompiledLayout> parse() {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool doubled = i + 1 < text.size() && text[i + 1] == c;
      if ((c == '{' || c == '}') && doubled) {
        literal += c;
        ++i;
      } else if (c == '}') {
        fail("unbalanced '}' (write \"}}\" for a brace)", i);
      } else if (c == '{') {
        i = placeholder(i);
      } else {
        literal += c;
      }
    }
    flushLiteral();
    return compiled;
  }

 private:
  [[noreturn]] void fail(std::string_view what, std::size_t at) const {
    std::string message = "log pattern \"";
    message += text;
    message += "\": ";
    message += what;
    message += " at offset ";
    message += std::to_string(at);
    throw std::invalid_argument(message);
  }

  void flushLiteral() {
    if (!literal.empty()) {
      CompiledLayout::Segment segment;
      segment.part = Part::Literal;
      segment.literal = std::move(literal);
      compiled->segments.push_back(std::move(segment));
      literal.clear();
    }
  }

  // The placeholder whose '{' is at `open`; returns the offset of its '}'.
  std::size_t placeholder(std::size_t open) {
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || text[close] != '}') {
      fail("unbalanced '{' (write \"{{\" for a brace)", open);
    }
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    const std::string_view name = inside.substr(0, inside.find(':'));
    const Placeholder* found = nullptr;
    for (const Placeholder& each : kPlaceholders) {
      if (each.name == name) {
        found = &each;
      }
    }
    const std::string whole = "{" + std::string(inside) + "}";
    if (found == nullptr) {
      fail("unknown placeholder " + whole, open);
    }
    CompiledLayout::Segment segment;
    segment.part = found->part;
    if (name.size() < inside.size()) {
      const std::string_view spec = inside.substr(name.size() + 1);
      if (found->part == Part::Time) {
        timeSpec(segment, spec, whole, open);
      } else {
        textSpec(segment, spec, whole, open);
      }
    }
    flushLiteral();
    compiled->segments.push_back(std::move(segment));
    return close;
  }

  // {time:local}, or a time format: {time:F}, {time:utc:F}, {time:local:F}.
  void timeSpec(CompiledLayout::Segment& segment, std::string_view spec,
                const std::string& whole, std::size_t at) {
    if (spec == "local") {
      segment.part = Part::LocalTime;
      return;
    }
    const bool local = spec.substr(0, 6) == "local:";
    const bool utc = spec.substr(0, 4) == "utc:";
    const std::string_view format = spec.substr(local ? 6 : utc ? 4 : 0);
    try {
      compiled->timeFormats.push_back(TimeFormat::parse(format, local));
    } catch (const std::invalid_argument& error) {
      fail(whole + ": " + error.what() + " of the time format", at);
    }
    segment.part = Part::FormattedTime;
    segment.timeFormat = compiled->timeFormats.size() - 1;
  }

  void textSpec(CompiledLayout::Segment& segment, std::string_view spec,
                const std::string& whole, std::size_t at) {
    segment.hasSpec = true;
    if (const std::string wrong = readSpec(spec, segment.part, segment.spec);
        !wrong.empty()) {
      fail(whole + ": " + wrong + " in the spec", at);
    }
    if (segment.part == Part::Level) {
      for (std::size_t level = 0; level < kLevelTexts; ++level) {
        segment.levels[level] = levelText(segment.spec, levelAt(level));
      }
    }
  }

  std::string_view text;
  std::shared_ptr<CompiledLayout> compiled;
  std::string literal;
};

}  // namespace

std::shared_ptr<const CompiledLayout> parsePattern(std::string_view text) {
  return PatternParser(text).parse();
}

namespace {

std::size_t escapedTextBound(std::string_view text) noexcept {
  return 4 * text.size();
}

// The most bytes the fields take as logfmt: " key=value" each.
std::size_t logfmtBound(const Fields& fields) noexcept {
  std::size_t size = 0;
  for (const Field& field : fields) {
    size += 2 + logfmtKeyBound(field.key.size()) + fieldValueBound(field.value);
  }
  return size;
}

}  // namespace

std::size_t patternBound(const CompiledLayout& compiled,
                         const Record& record) noexcept {
  std::size_t size = 1;  // the newline
  for (const CompiledLayout::Segment& segment : compiled.segments) {
    if (segment.hasSpec) {
      // The fill, and what putFill() may write past it.
      size += std::size_t{segment.spec.width} * segment.spec.fillSize + 7;
    }
    switch (segment.part) {
      case Part::Literal:
        size += segment.literal.size();
        break;
      case Part::Time:
        size += UtcTimestamp::kSize;
        break;
      case Part::LocalTime:
        size += LocalTimestamp::kSize;
        break;
      case Part::FormattedTime:
        size += compiled.timeFormats[segment.timeFormat].maxSize() +
                TimeFormat::kSlack;
        break;
      case Part::Level:
        size += kLevelBound;
        break;
      case Part::Thread:
      case Part::Line:
        size += kNumberBound;
        break;
      case Part::Logger:
        size += escapedTextBound(record.loggerName);
        break;
      case Part::File:
        size += escapedTextBound(record.source.file);
        break;
      case Part::Function:
        size += escapedTextBound(record.source.function);
        break;
      case Part::Message:
        size += escapedTextBound(record.message);
        break;
      case Part::Fields:
        size += logfmtBound(record.fields);
        break;
    }
  }
  return size;
}

namespace {

// How many bytes of the text make its first `limit` characters, an escape
// written by the layouts (a backslash and one letter, or \xNN) counting as
// its characters and kept whole; `columns` is how many those are.
std::size_t cutAt(std::string_view text, std::size_t limit,
                  std::size_t& columns) noexcept {
  const std::size_t size = text.size();
  std::size_t at = 0;
  std::size_t used = 0;
  while (at < size) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t bytes = 1;
    std::size_t width = 1;
    if (byte == '\\' && at + 1 < size) {
      bytes = text[at + 1] == 'x' ? 4 : 2;
      width = bytes;
    } else if (byte >= 0x80) {
      bytes = characterSize(byte);
    }
    if (used + width > limit) {
      break;
    }
    at += std::min(bytes, size - at);
    used += width;
  }
  columns = used;
  return at;
}

std::size_t columnsOf(const char* text, std::size_t size) noexcept {
  // Eight bytes at a time: a continuation byte (10xxxxxx) is one whose top
  // bit is set and the next one clear; the flags, one a byte, are summed
  // into the top byte by the multiply.
  constexpr std::uint64_t kTops = 0x8080808080808080U;
  std::size_t continuations = 0;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + at, 8);
    const std::uint64_t flags = (word & ~(word << 1U) & kTops) >> 7U;
    continuations +=
        static_cast<std::size_t>((flags * 0x0101010101010101U) >> 56U);
  }
  for (; at < size; ++at) {
    continuations +=
        (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U ? 1 : 0;
  }
  return size - continuations;
}

}  // namespace

char* applySpec(const PatternSpec& spec, bool number, char* begin,
                const char* end) noexcept {
  auto size = static_cast<std::size_t>(end - begin);
  std::size_t columns = 0;
  if (spec.precision < size) {
    // Text of no more bytes than the precision has no more characters.
    size = cutAt(std::string_view(begin, size), spec.precision, columns);
  } else if (spec.width != 0) {
    columns = columnsOf(begin, size);
  }
  const auto [before, after] = paddingOf(spec, number, columns);
  if (before != 0) {
    char* const to = begin + before * spec.fillSize;
    if (size <= 32) {
      // Short texts, as names are: a loop beats a call to memmove.
      for (std::size_t i = size; i-- > 0;) {
        to[i] = begin[i];
      }
    } else {
      std::memmove(to, begin, size);
    }
    // Exactly the fill: the text is already after it.
    if (spec.fillSize == 1) {
      const std::uint64_t word =
          0x0101010101010101U * static_cast<unsigned char>(spec.fill[0]);
      std::size_t i = 0;
      for (; i + 8 <= before; i += 8) {
        std::memcpy(begin + i, &word, 8);
      }
      for (; i < before; ++i) {
        begin[i] = spec.fill[0];
      }
    } else {
      putFill(spec, before, begin);
    }
  }
  return putFill(spec, after, begin + before * spec.fillSize + size);
}

char* putNumber(const PatternSpec& spec, std::uint64_t value,
                char* out) noexcept {
  std::array<char, 24> digits{};
  auto size = static_cast<std::size_t>(
      std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr -
      digits.data());
  if (spec.precision < size) {
    size = spec.precision;
  }
  const auto [before, after] = paddingOf(spec, true, size);
  out = putFill(spec, before, out);
  out = put(out, std::string_view(digits.data(), size));
  return putFill(spec, after, out);
}

}  // namespace tavik::detail
