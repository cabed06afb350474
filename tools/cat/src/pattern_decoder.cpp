// Lines of a pattern, matched segment by segment. Times, levels and numbers
// take exactly what they parse; a text placeholder ends where the rest of
// the pattern matches, trying the earliest end first, so that {message}
// before " {fields}" leaves the longest tail of key=value pairs to the
// fields. A record without fields has no space before them, as the library
// writes it. The search is bounded: a line it cannot settle within its
// budget is reported rather than searched for long.
#include <string>
#include <vector>

#include "decoder.h"
#include "logfmt.h"
#include "pattern.h"
#include "text.h"
#include "time_text.h"

namespace tavik::cat {
namespace {

using Part = CompiledPattern::Part;
using Segment = CompiledPattern::Segment;

bool isText(Part part) noexcept {
  return part == Part::Logger || part == Part::File || part == Part::Function ||
         part == Part::Message || part == Part::TimeText ||
         part == Part::Fields;
}

bool startsWith(std::string_view text, std::size_t at,
                std::string_view prefix) noexcept {
  return text.size() - at >= prefix.size() &&
         text.compare(at, prefix.size(), prefix) == 0;
}

// Whether the literal may lose its last space: it is the one before
// {fields}, which a record without fields does not write.
bool dropsSpace(const std::vector<Segment>& segments, std::size_t i) noexcept {
  return i + 1 < segments.size() && segments[i + 1].part == Part::Fields &&
         segments[i].part == Part::Literal && !segments[i].literal.empty() &&
         segments[i].literal.back() == ' ';
}

// The level of a name in any case; with `cut`, of the one name it may be
// the start of ("WAR" of "WARN").
Level levelNamed(std::string_view name, bool cut) {
  const Level level = levelOf(name);
  if (level != Level::Unknown || !cut || name.empty()) {
    return level;
  }
  std::string upper(name);
  for (char& c : upper) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  Level found = Level::Unknown;
  for (int i = 0; i <= static_cast<int>(Level::Fatal); ++i) {
    const auto candidate = static_cast<Level>(i);
    if (nameOf(candidate).compare(0, upper.size(), upper) == 0) {
      if (found != Level::Unknown) {
        return Level::Unknown;  // the start of two names
      }
      found = candidate;
    }
  }
  return found;
}

class Matcher {
 public:
  Matcher(const std::vector<Segment>& pattern, std::string_view text)
      : segments(pattern),
        line(text),
        captures(pattern.size()),
        budget(4096 + 32 * text.size()) {}

  bool run() { return match(0, 0); }
  [[nodiscard]] bool exhausted() const noexcept { return budget == 0; }
  [[nodiscard]] std::string_view capture(std::size_t i) const noexcept {
    return captures[i];
  }

 private:
  bool spend(std::size_t cost) noexcept {
    if (budget <= cost) {
      budget = 0;
      return false;
    }
    budget -= cost;
    return true;
  }

  bool match(std::size_t i, std::size_t pos) {
    if (!spend(1)) {
      return false;
    }
    if (i == segments.size()) {
      return pos == line.size();
    }
    const Segment& segment = segments[i];
    if (segment.part == Part::Literal) {
      return literal(i, pos);
    }
    if (isText(segment.part)) {
      return text(i, pos);
    }
    return exact(i, pos);
  }

  bool literal(std::size_t i, std::size_t pos) {
    const std::string_view text = segments[i].literal;
    if (startsWith(line, pos, text) && match(i + 1, pos + text.size())) {
      return true;
    }
    if (dropsSpace(segments, i) &&
        startsWith(line, pos, text.substr(0, text.size() - 1))) {
      captures[i + 1] = line.substr(pos + text.size() - 1, 0);
      return match(i + 2, pos + text.size() - 1);
    }
    return false;
  }

  // The next place a text placeholder at segment i may end, from `from` on.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): segment, offset
  [[nodiscard]] std::size_t nextEnd(std::size_t i, std::size_t from) const {
    if (i + 1 == segments.size()) {
      return from <= line.size() ? line.size() : std::string_view::npos;
    }
    if (from > line.size()) {
      return std::string_view::npos;
    }
    const Segment& next = segments[i + 1];
    if (next.part != Part::Literal) {
      return from;
    }
    std::string_view text = next.literal;
    if (dropsSpace(segments, i + 1)) {
      text.remove_suffix(1);
    }
    return text.empty() ? from : line.find(text, from);
  }

  bool text(std::size_t i, std::size_t pos) {
    const bool fields = segments[i].part == Part::Fields;
    for (std::size_t end = nextEnd(i, pos); end != std::string_view::npos;
         end = nextEnd(i, end + 1)) {
      const std::string_view value = line.substr(pos, end - pos);
      if (fields) {
        if (!spend(1 + value.size() / 8)) {
          return false;
        }
        if (parseLogfmt(value, nullptr) != std::string_view::npos) {
          continue;
        }
      }
      captures[i] = value;
      if (match(i + 1, end)) {
        return true;
      }
      if (budget == 0) {
        return false;
      }
    }
    return false;
  }

  // A time, a level or a number: exactly what parses, within its padding
  // (before it for what aligns right or centre, after it for what aligns
  // left or centre, up to the width).
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): segment, offset
  bool exact(std::size_t i, std::size_t pos) {
    const Segment& segment = segments[i];
    const CompiledPattern::Pad& pad = segment.pad;
    const bool number =
        segment.part == Part::Thread || segment.part == Part::Line;
    const char align = pad.align != 0 ? pad.align : number ? '>' : '<';
    std::size_t at = pos;
    std::size_t characters = 0;
    if (pad.padded() && align != '<') {
      at = skipFill(pad.fill, at, characters, std::string_view::npos);
    }
    std::size_t size = valueSize(segment, at);
    if (size == 0 && at > pos && pad.fill == "0" && line[at - 1] == '0') {
      --at;  // the number 0, padded with zeros
      size = 1;
    }
    if (size == 0 && segment.part != Part::Line) {
      return false;
    }
    std::size_t end = at + size;
    characters += size;
    if (pad.padded() && align != '>' && characters < pad.width) {
      end = skipFill(pad.fill, end, characters, pad.width);
    }
    captures[i] = line.substr(at, size);
    return match(i + 1, end);
  }

  // Past the fill characters at `at`, counting them, up to `most`.
  std::size_t skipFill(std::string_view fill, std::size_t at,
                       std::size_t& characters, std::size_t most) const {
    while (characters < most && startsWith(line, at, fill)) {
      at += fill.size();
      ++characters;
    }
    return at;
  }

  [[nodiscard]] std::size_t valueSize(const Segment& segment,
                                      std::size_t at) const {
    const std::string_view rest = line.substr(at);
    std::size_t size = 0;
    if (segment.part == Part::Time) {
      std::int64_t micros = 0;
      return parseTime(rest, micros);
    }
    if (segment.part == Part::Level) {
      while (size < rest.size() && size < 8 &&
             ((rest[size] >= 'A' && rest[size] <= 'Z') ||
              (rest[size] >= 'a' && rest[size] <= 'z'))) {
        ++size;
      }
      const std::string_view name = rest.substr(0, size);
      return levelNamed(name, segment.pad.cut) != Level::Unknown ||
                     name == "UNKNOWN"
                 ? size
                 : 0;
    }
    while (size < rest.size() && rest[size] >= '0' && rest[size] <= '9') {
      ++size;
    }
    return size;
  }

  const std::vector<Segment>& segments;
  std::string_view line;
  std::vector<std::string_view> captures;
  std::size_t budget;
};

// The text of a padded placeholder, without its padding; text aligns left
// unless its spec says otherwise.
std::string_view unpadded(std::string_view text,
                          const CompiledPattern::Pad& pad) noexcept {
  if (!pad.padded()) {
    return text;
  }
  const std::string_view fill = pad.fill;
  if (pad.align == '>' || pad.align == '^') {
    while (startsWith(text, 0, fill)) {
      text.remove_prefix(fill.size());
    }
  }
  if (pad.align != '>') {
    while (text.size() >= fill.size() &&
           text.compare(text.size() - fill.size(), fill.size(), fill) == 0) {
      text.remove_suffix(fill.size());
    }
  }
  return text;
}

// A number without the zeros a spec may pad it with.
std::string_view withoutZeros(std::string_view digits) noexcept {
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  return digits;
}

class PatternDecoder final : public Decoder {
 public:
  explicit PatternDecoder(std::shared_ptr<const CompiledPattern> compiled)
      : pattern(std::move(compiled)) {}

  Decoded decode(std::string_view line, Record& record) override {
    const std::vector<Segment>& segments = pattern->segments();
    if (segments.empty()) {
      return {LineKind::Continuation, {}};
    }
    Matcher matcher(segments, line);
    if (!matcher.run()) {
      if (matcher.exhausted()) {
        return {LineKind::Damaged, "too ambiguous to read with the pattern"};
      }
      return startsLikeARecord(line)
                 ? Decoded{LineKind::Damaged, "does not match the pattern"}
                 : Decoded{LineKind::Continuation, {}};
    }
    record.clear();
    record.text = line;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      take(segments[i], matcher.capture(i), record);
    }
    return {LineKind::Start, {}};
  }

  [[nodiscard]] std::string_view name() const noexcept override {
    return "pattern";
  }

 private:
  // Whether the line begins as the pattern does: its first literal, or a
  // time or level where the pattern starts with one.
  [[nodiscard]] bool startsLikeARecord(std::string_view line) const {
    const Segment& first = pattern->segments().front();
    if (first.part == Part::Literal) {
      return first.literal.find_first_not_of(' ') != std::string::npos &&
             startsWith(line, 0, first.literal);
    }
    std::size_t start = 0;
    if (first.pad.padded()) {
      while (startsWith(line, start, first.pad.fill)) {
        start += first.pad.fill.size();
      }
    }
    const std::string_view rest = line.substr(start);
    std::int64_t micros = 0;
    if (first.part == Part::Time) {
      return parseTime(rest, micros) != 0;
    }
    if (first.part == Part::Level) {
      const std::string_view name =
          rest.substr(0, rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"));
      return levelNamed(name, first.pad.cut) != Level::Unknown;
    }
    return false;
  }

  static void take(const Segment& segment, std::string_view capture,
                   Record& record) {
    // Times, levels and numbers come without their padding already.
    if (isText(segment.part)) {
      capture = unpadded(capture, segment.pad);
    }
    const auto set = [&](Value& value, Encoding encoding) {
      if (!value.present) {
        value.set(capture, encoding);
      }
    };
    switch (segment.part) {
      case Part::Literal:
        break;
      case Part::Time:
        if (!record.timeText.present) {
          std::int64_t micros = 0;
          parseTime(capture, micros);
          record.time = micros;
          record.hasTime = true;
        }
        set(record.timeText, Encoding::Plain);
        break;
      case Part::TimeText:
        if (!record.timeText.present) {
          // A format of the user's own that reads as ISO 8601 still orders.
          std::int64_t micros = 0;
          const std::size_t size =
              parseTime(capture, micros, false, !segment.localTime);
          record.hasTime = size != 0 && size == capture.size();
          record.time = record.hasTime ? micros : kNoTime;
        }
        set(record.timeText, Encoding::Plain);
        break;
      case Part::Level:
        if (!record.levelText.present) {
          record.level = levelNamed(capture, segment.pad.cut);
        }
        set(record.levelText, Encoding::Plain);
        break;
      case Part::Logger:
        set(record.logger, Encoding::Text);
        break;
      case Part::Thread:
        capture = withoutZeros(capture);
        set(record.thread, Encoding::Plain);
        break;
      case Part::File:
        set(record.file, Encoding::Text);
        break;
      case Part::Line:
        if (!capture.empty()) {
          capture = withoutZeros(capture);
          set(record.line, Encoding::Plain);
        }
        break;
      case Part::Function:
        set(record.function, Encoding::Text);
        break;
      case Part::Message:
        set(record.message, Encoding::Text);
        break;
      case Part::Fields:
        if (record.fields.empty()) {
          parseLogfmt(capture, &record.fields);
        }
        break;
    }
  }

  std::shared_ptr<const CompiledPattern> pattern;
};

}  // namespace

std::unique_ptr<Decoder> makePatternDecoder(
    std::shared_ptr<const CompiledPattern> pattern) {
  return std::make_unique<PatternDecoder>(std::move(pattern));
}

}  // namespace tavik::cat
