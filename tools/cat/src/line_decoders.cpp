// The text layout's lines, "TIME [LEVEL] message" (or "[LEVEL] message"
// without timestamps), logfmt lines, and the guess of a file's layout from
// a line.
#include <array>
#include <string>
#include <vector>

#include "decoder.h"
#include "logfmt.h"
#include "text.h"
#include "time_text.h"

namespace tavik::cat {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The level in "[LEVEL]" at line[at], as the library writes its names
// (upper case); the offset past ']', or 0.
std::size_t bracketedLevel(std::string_view line, std::size_t at, Level& level,
                           std::string_view& name) noexcept {
  // A level and name may already be written when this returns 0, so callers must go by the return
  // value. For "[INFO] up" with at = 0 it returns 6, the offset of the space.
  if (at >= line.size() || line[at] != '[') {
    return 0;
  }
  const std::size_t close = line.find(']', at + 1);
  // Bounds the name at seven characters: a ']' eight places after the '[' still passes, one nine
  // places after does not. A message that merely starts with a long bracketed phrase is turned
  // away here.
  if (close == std::string_view::npos || close - at > 8) {
    return 0;
  }
  name = line.substr(at + 1, close - at - 1);
  level = levelOf(name);
  // levelOf also takes other spellings, such as the lower-case names of --level, so the name must
  // survive the round trip through nameOf. "[info]" is therefore no level here.
  if (nameOf(level) != name) {
    return 0;
  }
  return close + 1;
}

// Tells three cases apart: a line that starts a record, a line that belongs to the record before
// it, and a damaged one. Only a line whose time was read can be damaged; without a time, anything
// but a level in brackets is a continuation.
class TextDecoder final : public Decoder {
 public:
  Decoded decode(std::string_view line, Record& record) override {
    std::int64_t micros = 0;
    std::size_t at = 0;
    if (!line.empty() && isDigit(line[0])) {
      at = parseTime(line, micros);
      // A digit alone proves nothing: a wrapped message line such as "42 items left" has no time
      // at its start and stays a continuation.
      if (at == 0) {
        return {LineKind::Continuation, {}};
      }
      if (at >= line.size() || line[at] != ' ') {
        return {LineKind::Damaged, "the time is not followed by \" [LEVEL] \""};
      }
      // Steps over the space, so from here a nonzero at also means that a time was read. The
      // checks below rely on that.
      ++at;
    } else if (line.empty() || line[0] != '[') {
      return {LineKind::Continuation, {}};
    }
    Level level = Level::None;
    std::string_view name;
    const std::size_t end = bracketedLevel(line, at, level, name);
    if (end == 0 || (end < line.size() && line[end] != ' ')) {
      return at == 0 ? Decoded{LineKind::Continuation, {}}
                     : Decoded{LineKind::Damaged,
                               "the time is not followed by \" [LEVEL] \""};
    }
    // The record is touched only now that the line is known to start one; the earlier returns
    // leave it as it was.
    record.clear();
    record.text = line;
    if (at != 0) {
      record.time = micros;
      record.hasTime = true;
      record.timeText.set(line.substr(0, at - 1), Encoding::Plain);
    }
    record.level = level;
    record.levelText.set(name, Encoding::Plain);
    // A line may end right after its level. For "[INFO]" end is 6, the line's size, and substr(7)
    // would throw, so the empty tail at 6 is taken instead.
    record.message.set(
        end < line.size() ? line.substr(end + 1) : line.substr(end),
        Encoding::Text);
    return {LineKind::Start, {}};
  }

  [[nodiscard]] std::string_view name() const noexcept override {
    return "text";
  }
};

// Where each well-known key of a logfmt line goes.
Value* memberFor(std::string_view key, Record& record) noexcept {
  struct Name {
    std::string_view key;
    Value Record::*member;
  };
  // Several keys share a member, so "ts" and "time" compete for the same place and the order
  // within the line decides.
  static constexpr std::array<Name, 13> kNames{{
      {"time", &Record::timeText},
      {"ts", &Record::timeText},
      {"timestamp", &Record::timeText},
      {"level", &Record::levelText},
      {"lvl", &Record::levelText},
      {"severity", &Record::levelText},
      {"logger", &Record::logger},
      {"msg", &Record::message},
      {"message", &Record::message},
      {"thread", &Record::thread},
      {"file", &Record::file},
      {"line", &Record::line},
      {"function", &Record::function},
  }};
  for (const Name& name : kNames) {
    if (name.key == key) {
      return &(record.*name.member);
    }
  }
  return nullptr;
}

// Weeds out prose before the full parse. In "failed with code=3" a space comes before the first
// '=', so the line counts as a continuation and not as damaged logfmt.
bool startsWithPair(std::string_view line) noexcept {
  const std::size_t equals = line.find('=');
  return equals != 0 && equals != std::string_view::npos &&
         line.substr(0, equals).find_first_of(" \"") == std::string_view::npos;
}

class LogfmtDecoder final : public Decoder {
 public:
  Decoded decode(std::string_view line, Record& record) override {
    if (!startsWithPair(line)) {
      return {LineKind::Continuation, {}};
    }
    record.clear();
    record.text = line;
    // Pairs read before the stop are already in record.fields, so a damaged line leaves a partly
    // filled record. For "a=1 b" the stop is offset 4, reported as column 5.
    const std::size_t stop = parseLogfmt(line, &record.fields);
    if (stop != std::string_view::npos) {
      why = "not logfmt at column " + std::to_string(stop + 1);
      return {LineKind::Damaged, why};
    }
    // The well-known keys become the record's members (the first of each
    // wins); the rest stay fields, in order.
    std::vector<Field>& fields = record.fields;
    // Compacts in place: kept never passes i, so no unread field is overwritten. A later duplicate
    // is dropped altogether: after level=info, lvl=warn is neither member nor field.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Value* member = memberFor(fields[i].key, record);
      if (member == nullptr) {
        fields[kept++] = fields[i];
      } else if (!member->present) {
        *member = fields[i].value;
      }
    }
    fields.resize(kept);
    if (record.timeText.present) {
      const std::string_view text = decoded(record.timeText, scratch);
      std::int64_t micros = 0;
      const std::size_t size = parseTime(text, micros);
      // The time must fill the whole value. Otherwise the record still starts, with its text kept
      // but no usable time.
      record.hasTime = size != 0 && size == text.size();
      record.time = record.hasTime ? micros : kNoTime;
    }
    if (record.levelText.present) {
      record.level = levelOf(decoded(record.levelText, scratch));
    }
    return {LineKind::Start, {}};
  }

  [[nodiscard]] std::string_view name() const noexcept override {
    return "logfmt";
  }

 private:
  std::string why;
  std::string scratch;
};

}  // namespace

std::unique_ptr<Decoder> makeTextDecoder() {
  return std::make_unique<TextDecoder>();
}

std::unique_ptr<Decoder> makeLogfmtDecoder() {
  return std::make_unique<LogfmtDecoder>();
}

LayoutKind detectLayout(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos ||
      findControlByte(line) != std::string_view::npos) {
    return LayoutKind::Auto;
  }
  if (line[first] == '{') {
    return LayoutKind::Json;
  }
  Record record;
  TextDecoder text;
  if (text.decode(line, record).kind == LineKind::Start) {
    return LayoutKind::Text;
  }
  LogfmtDecoder logfmt;
  // Nearly any "a=1" parses as logfmt, so a time, level or message key is needed as well before
  // the file is taken for it.
  if (logfmt.decode(line, record).kind == LineKind::Start &&
      (record.timeText.present || record.levelText.present ||
       record.message.present)) {
    return LayoutKind::Logfmt;
  }
  return LayoutKind::Auto;
}

}  // namespace tavik::cat
