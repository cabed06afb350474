// The JSON layout's lines: one object per line, whose members time, level,
// logger, thread, file, line, function and message are the record's and
// every other member a field. The whole line is checked against RFC 8259's
// grammar in one pass; strings are not decoded here.
#include <array>
#include <cstring>
#include <string>

#include "decoder.h"
#include "text.h"
#include "time_text.h"

namespace tavik::cat {
namespace {

// value() and nested() call each other, so this limit bounds the stack a line can use. member()
// starts at depth 0 and the line's own object is not counted: 64 levels inside a member pass, the
// 65th is a fault.
constexpr std::size_t kMostDepth = 64;

// Bytes that end the plain run of a string: '"', '\' and control bytes.
constexpr std::array<bool, 256> makeStringStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) {
    stops[c] = true;
  }
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr std::array<bool, 256> kStringStops = makeStringStops();

// JSON's space, less the line breaks, which a line cannot hold (a CR in it
// is damage, as any other control byte).
bool isSpace(char c) noexcept { return c == ' ' || c == '\t'; }

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A value as scanned: its text (a string's content, between its quotes).
struct Scanned {
  // Points into the scanned line, so it lasts no longer than the line's bytes.
  std::string_view raw;
  bool isString = false;
  bool escaped = false;  // a string with a backslash in it
};

// Walks one line of JSON; on the first fault, records what and where.
class Scanner {
 public:
  explicit Scanner(std::string_view text) noexcept : line(text) {}

  [[nodiscard]] bool failed() const noexcept { return what != nullptr; }
  [[nodiscard]] const char* fault() const noexcept { return what; }
  [[nodiscard]] std::size_t faultAt() const noexcept { return where; }
  [[nodiscard]] std::size_t position() const noexcept { return pos; }

  void skipSpace() noexcept {
    while (pos < line.size() && isSpace(line[pos])) {
      ++pos;
    }
  }
  bool take(char c) noexcept {
    skipSpace();
    if (pos < line.size() && line[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool atEnd() noexcept {
    skipSpace();
    return pos == line.size();
  }
  bool fail(const char* message) noexcept {
    // The first fault stands; a later call changes nothing. Only the pointer is stored, so a
    // message must outlive the scanner, as the string literals passed here do.
    if (what == nullptr) {
      what = message;
      where = pos;
    }
    return false;
  }

  // A string at pos (its opening quote); `content` is what is between the
  // quotes, `escaped` whether it holds a backslash.
  bool string(std::string_view& content, bool& escaped) noexcept {
    if (pos >= line.size() || line[pos] != '"') {
      return fail("expected a string");
    }
    const std::size_t start = ++pos;
    escaped = false;
    for (;;) {
      // The index needs unsigned char, as a byte from 0x80 up may be negative as char. Such bytes
      // are no stops, so UTF-8 text stays in the plain run.
      while (pos < line.size() &&
             !kStringStops[static_cast<unsigned char>(line[pos])]) {
        ++pos;
      }
      if (pos >= line.size()) {
        return fail("the line ends inside a string");
      }
      const char c = line[pos];
      if (c == '"') {
        content = line.substr(start, pos - start);
        ++pos;
        return true;
      }
      // The closing quote was handled above, so a stop that is no backslash can only be a control
      // byte, which JSON allows in a string only when escaped.
      if (c != '\\') {
        return fail("a control byte inside a string");
      }
      escaped = true;
      if (!escape()) {
        return false;
      }
    }
  }

  // Any value at pos.
  bool value(Scanned& out, std::size_t depth) noexcept {
    skipSpace();
    out = Scanned{};
    if (pos >= line.size()) {
      return fail("expected a value");
    }
    const std::size_t start = pos;
    const char c = line[pos];
    bool ok = false;
    if (c == '"') {
      out.isString = true;
      // Returns early because string() sets raw to the text between the quotes; for the other
      // kinds raw is set below to the value's whole text, brackets included.
      return string(out.raw, out.escaped);
    }
    if (c == '{' || c == '[') {
      ok = depth < kMostDepth ? nested(depth + 1) : fail("nested too deeply");
    } else if (c == 't' || c == 'f' || c == 'n') {
      ok = literal();
    } else {
      // Anything else is tried as a number, which reports "expected a value" for a stray byte such
      // as 'x'.
      ok = number();
    }
    out.raw = line.substr(start, pos - start);
    return ok;
  }

 private:
  bool escape() noexcept {
    if (pos + 1 >= line.size()) {
      return fail("the line ends inside a string");
    }
    const char c = line[pos + 1];
    if (c == 'u') {
      // This escape takes six bytes from the backslash on, so with pos at 10 the line must hold at
      // least 16. On failure pos stays on the backslash, and that is the place reported.
      if (pos + 6 > line.size() || !isHex(line[pos + 2]) ||
          !isHex(line[pos + 3]) || !isHex(line[pos + 4]) ||
          !isHex(line[pos + 5])) {
        return fail("a \\u escape without four hex digits");
      }
      pos += 6;
      return true;
    }
    // strchr() also finds the terminating zero of its list, so a zero byte after the backslash
    // needs the second test.
    if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') {
      return fail("an unknown escape in a string");
    }
    pos += 2;
    return true;
  }

  bool literal() noexcept {
    for (const std::string_view word : {"true", "false", "null"}) {
      // Only the start is compared: `trueX` passes here, and the caller then fails at the X, where
      // it expects a comma or a closing bracket.
      if (line.substr(pos, word.size()) == word) {
        pos += word.size();
        return true;
      }
    }
    return fail("expected a value");
  }

  bool digits() noexcept {
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
      ++pos;
    }
    return pos > start;
  }

  bool number() noexcept {
    if (line[pos] == '-') {
      ++pos;
    }
    // A leading zero stands alone. In `012` the number ends after the 0, and the caller fails at
    // the 1, where it expects a comma or a closing bracket.
    if (pos < line.size() && line[pos] == '0') {
      ++pos;
    } else if (!digits()) {
      return fail("expected a value");
    }
    if (pos < line.size() && line[pos] == '.') {
      ++pos;
      if (!digits()) {
        return fail("a number without digits after '.'");
      }
    }
    if (pos < line.size() && (line[pos] == 'e' || line[pos] == 'E')) {
      ++pos;
      if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        ++pos;
      }
      if (!digits()) {
        return fail("a number without digits in its exponent");
      }
    }
    return true;
  }

  // An object or an array, skipped whole.
  bool nested(std::size_t depth) noexcept {
    const bool object = line[pos] == '{';
    ++pos;
    // Closing at once is allowed only here, before the first element; after a comma the loop
    // demands another, so `[1,]` fails at the bracket.
    if (take(object ? '}' : ']')) {
      return true;
    }
    for (;;) {
      Scanned scanned;
      if (object) {
        skipSpace();
        if (!string(scanned.raw, scanned.escaped)) {
          return false;
        }
        if (!take(':')) {
          return fail("expected ':' after a member's name");
        }
      }
      if (!value(scanned, depth)) {
        return false;
      }
      if (take(object ? '}' : ']')) {
        return true;
      }
      if (!take(',')) {
        return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  std::string_view line;
  std::size_t pos = 0;
  const char* what = nullptr;
  std::size_t where = 0;
};

class JsonDecoder final : public Decoder {
 public:
  Decoded decode(std::string_view line, Record& record) override {
    std::size_t first = 0;
    while (first < line.size() && isSpace(line[first])) {
      ++first;
    }
    // The record is left untouched for such a line, as clear() comes only after this test.
    if (first == line.size() || line[first] != '{') {
      return {LineKind::Continuation, {}};
    }
    record.clear();
    record.text = line;
    Scanner scan(line);
    if (!object(scan, record)) {
      // faultAt() counts bytes from 0 over the whole line, leading space included: a fault at
      // offset 4 is reported as column 5. The record keeps its text and the members read before
      // the fault.
      why = "not valid JSON at column " + std::to_string(scan.faultAt() + 1) +
            ": " + scan.fault();
      return {LineKind::Damaged, why};
    }
    return {LineKind::Start, {}};
  }

  [[nodiscard]] bool checksBytes() const noexcept override { return true; }
  [[nodiscard]] std::string_view name() const noexcept override {
    return "JSON";
  }

 private:
  bool object(Scanner& scan, Record& record) {
    // decode() has already seen this brace, so the result needs no check.
    scan.take('{');
    if (!scan.take('}')) {
      for (;;) {
        if (!member(scan, record)) {
          return false;
        }
        if (scan.take('}')) {
          break;
        }
        if (!scan.take(',')) {
          return scan.fail("expected ',' or '}'");
        }
      }
    }
    if (!scan.atEnd()) {
      return scan.fail("text after the object");
    }
    return true;
  }

  bool member(Scanner& scan, Record& record) {
    scan.skipSpace();
    std::string_view key;
    bool keyEscaped = false;
    if (!scan.string(key, keyEscaped)) {
      return false;
    }
    if (!scan.take(':')) {
      return scan.fail("expected ':' after a member's name");
    }
    Scanned scanned;
    if (!scan.value(scanned, 0)) {
      return false;
    }
    Value value;
    // Nothing is unescaped here: the encoding tells a later decoded() call whether raw is a
    // string's content or other JSON text.
    value.set(scanned.raw,
              scanned.isString ? Encoding::Json : Encoding::JsonValue);
    if (keyEscaped || !assignMember(key, value, scanned.isString, record)) {
      record.fields.push_back(
          Field{key, keyEscaped ? Encoding::Json : Encoding::Plain, value});
    }
    return true;
  }

  // Puts the value in its place when the key names one of the record's
  // members; false for a field. A member given twice keeps its first value.
  bool assignMember(std::string_view key, const Value& value, bool isString,
                    Record& record) {
    Value* slot = nullptr;
    if (key == "message") {
      slot = &record.message;
    } else if (key == "time") {
      slot = &record.timeText;
    } else if (key == "level") {
      slot = &record.levelText;
    } else if (key == "logger") {
      slot = &record.logger;
    } else if (key == "thread") {
      slot = &record.thread;
    } else if (key == "file") {
      slot = &record.file;
    } else if (key == "line") {
      slot = &record.line;
    } else if (key == "function") {
      slot = &record.function;
    } else {
      return false;
    }
    const bool numberAllowed = slot == &record.thread || slot == &record.line;
    // thread and line take any kind of value, the other six only a string, so `"level":30` returns
    // false and is kept as a field.
    if (!isString && !numberAllowed) {
      return false;
    }
    // Returns true though nothing is stored: false would make member() add the repeat to the
    // fields.
    if (slot->present) {
      return true;
    }
    *slot = value;
    if (slot == &record.timeText) {
      std::int64_t micros = 0;
      const std::string_view text = decoded(value, scratch);
      const std::size_t size = parseTime(text, micros);
      // The whole text must parse as a time. Otherwise time and hasTime are not set here, but
      // timeText keeps what the line held and the line still counts as a record.
      if (size != 0 && size == text.size()) {
        record.time = micros;
        record.hasTime = true;
      }
    } else if (slot == &record.levelText) {
      record.level = levelOf(decoded(value, scratch));
    }
    return true;
  }

  // Both strings are kept between lines and overwritten by later ones, so one decoder must not
  // serve two threads at once.
  std::string why;
  std::string scratch;
};

}  // namespace

// JsonDecoder has internal linkage, so other sources get one through this function and use it as a
// Decoder.
std::unique_ptr<Decoder> makeJsonDecoder() {
  return std::make_unique<JsonDecoder>();
}

}  // namespace tavik::cat
