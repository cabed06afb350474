/*
 * Turns decoded records into output text, with one RecordWriter for each output kind, which
 * makeWriter picks. A writer appends a whole record to the caller's string and leaves what is
 * already there alone, so one string can gather many records. Values go from their stored encoding
 * to plain bytes in a member buffer and are then escaped again for the target, as JSON strings or
 * as terminal text. Those buffers are reused from record to record, so a writer must finish one
 * write before the next begins.
 */
#include "output.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "text.h"
#include "time_text.h"

namespace tavik::cat {
namespace {

// kReset ends all styles at once, not just the last one, so styled parts are written one after
// another and never nested.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

// The colours the library's console sink gives each level.
std::string_view colorOf(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "\x1b[2m";
    case Level::Debug:
      return "\x1b[36m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Fatal:
      return "\x1b[1;31m";
    case Level::Unknown:
    case Level::None:
      break;
  }
  // Reached by Unknown and None, and by a value that is no enumerator; magenta keeps them apart
  // from the levels above.
  return "\x1b[35m";
}

class RawWriter final : public RecordWriter {
 public:
  void write(const Record& record, std::string& out) override {
    // With onlyMore set there is no record line to print, just continuation lines. The first
    // character of more is the newline that would part it from that line, so it is dropped; more
    // must not be empty here, since substr(1) would throw.
    if (record.onlyMore) {
      out.append(record.more.substr(1));
    } else {
      out.append(record.text);
      out.append(record.more);
    }
    out += '\n';
  }
};

// These are the names JsonWriter::write gives its own members, so the two lists must change
// together. A field with such a key would otherwise give the object the same key twice.
bool isMemberName(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 8> kMembers{
      "time", "level", "logger",   "thread",
      "file", "line",  "function", "message"};
  return std::find(kMembers.begin(), kMembers.end(), key) != kMembers.end();
}

bool allDigits(std::string_view text) noexcept {
  // Nineteen digits at most, so an accepted number is below 10^19 and fits an unsigned 64-bit
  // integer; a longer run of digits is written as a string.
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the object member by member. The members and the fields share scratch, so text decoded
// into it has to be written out before the next one is decoded.
class JsonWriter final : public RecordWriter {
 public:
  void write(const Record& record, std::string& out) override {
    out += '{';
    first = true;
    // Only a parsed time is written; a record that has just the text of a time gets no time
    // member.
    if (record.hasTime) {
      name("time", out);
      out += '"';
      appendUtcTime(record.time, out);
      out += '"';
    }
    if (record.levelText.present) {
      name("level", out);
      // A level that ranks as Trace or above is written by its standard name, so different
      // spellings of it come out alike; a lower one keeps the text the record had.
      if (record.level >= Level::Trace) {
        appendJsonString(nameOf(record.level), out);
      } else {
        appendJsonString(decoded(record.levelText, scratch), out);
      }
    }
    text("logger", record.logger, out);
    number("thread", record.thread, out);
    text("file", record.file, out);
    number("line", record.line, out);
    text("function", record.function, out);
    // Written even for a record without a message. The object is therefore never empty when the
    // fields follow.
    name("message", out);
    message.clear();
    if (record.onlyMore) {
      message.append(record.more.substr(1));
    } else {
      // The message is decoded first and escaped once as a whole, together with the continuation
      // lines, so the newlines between them end up escaped inside one JSON string and the record
      // stays on one line.
      appendDecoded(record.message, message);
      message.append(record.more);
    }
    appendJsonString(message, out);
    fields(record, out);
    out += "}\n";
  }

 private:
  void name(std::string_view key, std::string& out) {
    if (!first) {
      out += ',';
    }
    first = false;
    appendJsonString(key, out);
    out += ':';
  }

  void text(std::string_view key, const Value& value, std::string& out) {
    if (value.present) {
      name(key, out);
      appendJsonString(decoded(value, scratch), out);
    }
  }

  void number(std::string_view key, const Value& value, std::string& out) {
    if (!value.present) {
      return;
    }
    name(key, out);
    const std::string_view bytes = decoded(value, scratch);
    // JSON allows no leading zero in a number: "42" and "0" go out bare, while "007" becomes a
    // string and keeps its zeros.
    if (allDigits(bytes) && (bytes.size() == 1 || bytes[0] != '0')) {
      out.append(bytes);
    } else {
      appendJsonString(bytes, out);
    }
  }

  // Whether a key was written already in this line.
  bool repeated(const std::string& key) {
    // The first 32 keys are searched in a plain vector, which needs no hashing for the usual short
    // record. The 32nd copies them all into the set, and later keys use the set alone. What the
    // set holds from an earlier record does no harm, because it is cleared before it is consulted
    // again.
    if (written.size() < 32) {
      if (std::find(written.begin(), written.end(), key) != written.end()) {
        return true;
      }
      written.push_back(key);
      if (written.size() == 32) {
        many.clear();
        many.insert(written.begin(), written.end());
      }
      return false;
    }
    return !many.insert(key).second;
  }

  // Keys are compared as they are written: two that differ only in bytes
  // that are not UTF-8 come out the same, and only the first is kept.
  void fields(const Record& record, std::string& out) {
    written.clear();
    for (const Field& field : record.fields) {
      scratch.clear();
      appendDecoded(field.key, field.keyEncoding, scratch);
      // The prefix goes on before the check for repeats, so a field "time" is written as "_time",
      // and a later field really named "_time" is then dropped as its repeat.
      if (isMemberName(scratch)) {
        scratch.insert(scratch.begin(), '_');
      }
      key.clear();
      appendJsonString(scratch, key);
      if (repeated(key)) {
        continue;
      }
      // No check for a first member is needed, since the message always comes before the fields.
      out += ',';
      out.append(key);
      out += ':';
      appendJsonValue(field.value, out);
    }
  }

  bool first = true;
  std::string scratch;
  std::string message;
  std::string key;
  std::vector<std::string> written;
  std::unordered_set<std::string> many;
};

class ColorWriter final : public RecordWriter {
 public:
  void write(const Record& record, std::string& out) override {
    if (record.onlyMore) {
      out.append(record.more.substr(1));
      out += '\n';
      return;
    }
    // The string may already hold earlier records, so its length here, not emptiness, tells below
    // whether this record has printed a time, level or logger.
    std::size_t start = out.size();
    if (record.timeText.present) {
      out.append(kDim);
      escaped(record.timeText, out);
      out.append(kReset);
      out += ' ';
    }
    if (record.levelText.present) {
      out.append(colorOf(record.level));
      out += '[';
      escaped(record.levelText, out);
      out += ']';
      out.append(kReset);
      out += ' ';
    }
    if (record.logger.present && !record.logger.raw.empty()) {
      out.append(kBold);
      escaped(record.logger, out);
      out.append(kReset);
      out.append(": ");
    }
    if (record.message.present) {
      escaped(record.message, out);
    } else if (start == out.size() && record.fields.empty()) {
      out.append(record.text);  // a line with nothing this tool knows
    }
    for (const Field& field : record.fields) {
      out += ' ';
      out.append(kDim);
      // One buffer serves key and value in turn: the key must be appended before value() clears
      // it.
      bytes.clear();
      appendDecoded(field.key, field.keyEncoding, bytes);
      appendEscapedText(bytes, out);
      out += '=';
      out.append(kReset);
      value(field.value, out);
    }
    out.append(record.more);
    out += '\n';
  }

 private:
  // The value as the text layout would write it: its own escapes kept,
  // others decoded and escaped so.
  void escaped(const Value& value, std::string& out) {
    if (value.encoding == Encoding::Text) {
      out.append(value.raw);
      return;
    }
    bytes.clear();
    appendDecoded(value, bytes);
    appendEscapedText(bytes, out);
  }

  void value(const Value& value, std::string& out) {
    bytes.clear();
    appendDecoded(value, bytes);
    // Decided on the decoded bytes, before escaping. An empty value becomes "" so that it can be
    // seen, and a b becomes "a b", so that the pair still reads as one.
    const bool quote =
        bytes.empty() || bytes.find_first_of(" \"=") != std::string::npos;
    if (quote) {
      out += '"';
    }
    for (const char c : bytes) {
      // A quote inside forces the surrounding quotes too, so say "hi" is written as "say \"hi\"".
      if (c == '"') {
        out.append("\\\"");
      } else {
        appendEscapedText(std::string_view(&c, 1), out);
      }
    }
    if (quote) {
      out += '"';
    }
  }

  std::string bytes;
};

}  // namespace

std::unique_ptr<RecordWriter> makeWriter(OutputKind kind) {
  switch (kind) {
    // Raw leaves the switch for the return below, which also serves a value that is no enumerator.
    case OutputKind::Raw:
      break;
    case OutputKind::Color:
      return std::make_unique<ColorWriter>();
    case OutputKind::Json:
      return std::make_unique<JsonWriter>();
  }
  return std::make_unique<RawWriter>();
}

}  // namespace tavik::cat
