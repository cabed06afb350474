// tavik-cat's reader against lines the library's own formatter writes, in
// every layout, with the bytes that need escaping; its patterns, times and
// JSON output on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/cat.h"
#include "src/input.h"
#include "src/output.h"
#include "src/pattern.h"
#include "src/report.h"
#include "src/source.h"
#include "src/text.h"
#include "src/time_text.h"
#include "strict_json.h"
#include "tavik/record/layout.h"
#include "temp_dir.h"

namespace tavik::cat {
namespace {

using testing::StrictJson;

// A record as read back, its texts decoded.
struct Seen {
  // Empty when the line names no level. Otherwise it is the full name of the level the reader
  // understood, not the text of the line: "warn" and the cut "WAR" both give "WARN".
  std::string level;
  std::string logger;
  std::string message;
  // The time as the line spells it. It is kept even when it names no instant, as with "15:43:24".
  std::string timeText;
  // Microseconds since 1970-01-01T00:00:00Z, negative before that. It means something only when
  // hasTime is true.
  std::int64_t time = 0;
  bool hasTime = false;
  std::vector<std::pair<std::string, std::string>> fields;
  // What the JSON writer makes of the same record, one object.
  std::string json;
};

// Reports are joined with nothing between them, since each arrives with its own newline. An empty
// string means that the reader had nothing to complain of.
struct Read {
  std::vector<Seen> records;
  std::string reports;
};

// Takes the bytes through the reader in memory: decompression, splitting into records, decoding
// and the JSON writer. The source is named "memory", which is the name that stands before the line
// number in reports. An empty layout choice leaves the reader to tell the layout from the lines.
Read readAll(const std::string& bytes, const LayoutChoice& layout) {
  Read read;
  // Holds a reference to `read`, so `read` has to be declared before the report and outlive it.
  Report report([&](std::string_view line) { read.reports.append(line); }, {});
  bool compressed = false;
  Source source("memory",
                decompressing(std::make_unique<MemoryInput>(bytes), compressed),
                compressed, layout, report);
  const auto json = makeWriter(OutputKind::Json);
  // One buffer serves all the decoding below. Each decoded text is therefore copied into a string
  // of `seen` before the next call can overwrite the buffer.
  std::string scratch;
  while (source.next(false)) {
    const Record& record = source.record();
    Seen seen;
    seen.level =
        record.levelText.present ? std::string(nameOf(record.level)) : "";
    seen.logger = decoded(record.logger, scratch);
    seen.message = decoded(record.message, scratch);
    // Lines that continue the record are added as they stand, not decoded. In the case of the
    // mixed input further down, message and continuation together give "first\n  at frame 1".
    seen.message += record.more;
    seen.timeText = decoded(record.timeText, scratch);
    seen.time = record.time;
    seen.hasTime = record.hasTime;
    for (const Field& field : record.fields) {
      // The key needs a string of its own here, because decoding the value on the next line uses
      // the same buffer. Keys carry their encoding apart from that of the value.
      const std::string key(decoded(field.key, field.keyEncoding, scratch));
      seen.fields.emplace_back(key, decoded(field.value, scratch));
    }
    // Written while `record` still refers to the current record of the source, before the next
    // call of next().
    json->write(record, seen.json);
    read.records.push_back(std::move(seen));
  }
  // Comes before the return, so that anything still reported at the end of the input is in
  // `read.reports` too.
  source.finish();
  return read;
}

// Fixes the layout to one pattern, so nothing is guessed from the lines. The same pattern text can
// be given to the library's Layout::pattern(), which is how the round trip below pairs writer and
// reader.
LayoutChoice patternLayout(const std::string& pattern) {
  return {LayoutKind::Pattern, CompiledPattern::parse(pattern)};
}

// What the formatter writes, read back, gives back the record's bytes: the
// message (escaped newlines and control bytes too), level, logger, time and
// fields, in the text and JSON layouts (told from the lines) and a pattern.
TEST(CatCoreTest, ReadsBackWhatTheLibrarysLayoutsWrite) {
  // Message and fields are parted by a single space, which also occurs inside messages, so the
  // reader has to find the border by the form of the fields.
  const std::string pattern =
      "{time:local} {level} [{logger}/{thread}] {file}:{line} {function} "
      "{message} {fields}";
  // Padding that the reader has to take off again: "app.db" is written with four spaces before it
  // to fill ten places, and "main" with four stars on either side to fill twelve. The time carries
  // six digits of fraction, so no microseconds are lost.
  const std::string specs =
      "{time:%Y-%m-%dT%H:%M:%S.%6fZ} {level:<5} [{logger:>10.10}] "
      "{thread:>08} {file}:{line:04} {function:*^12} {message} {fields}";
  // `read` is what the reader is told and `write` is how the lines are made. `fields` says whether
  // fields are put into the record and whether logger, thread and fields are compared afterwards;
  // the text layout goes without.
  const struct {
    std::string name;
    LayoutChoice read;
    Layout write;
    bool fields;
  } layouts[] = {
      {"text", {}, Layout::text(), false},
      {"json", {}, Layout::json(), true},
      {"pattern", patternLayout(pattern), Layout::pattern(pattern), true},
      {"pattern with specs", patternLayout(specs), Layout::pattern(specs),
       true},
  };
  // Each message is a trap of its own: a real newline beside a backslash followed by n, text that
  // looks like a level or a field, and no text at all. The one with a nul is built with its
  // length, 29 bytes, because a string made from the bare literal would end at the nul.
  const std::vector<std::string> messages{
      "plain",
      "two\nlines and a \r",
      "tab\there, quote \" and backslash \\ and \\n",
      std::string("control \x01 and \x7f and nul \0 end", 29),
      "utf-8: \xC3\xA9 \xE2\x98\x83",
      "brackets [INFO] {x} and = signs",
      "",
  };
  // The leading :: matters: inside tavik::cat the plain names Field and Record mean the reader's
  // types, not those of the library.
  const ::tavik::Field fields[] = {{"user", "ann"}, {"note", "two words"},
                                   {"empty", ""},   {"quote", R"(say "hi" \)"},
                                   {"n", 42},       {"x", 1.5},
                                   {"ok", true},    {"line2", "a\nb"}};
  // Read back, all values are texts: the number 42 is "42" and true is "true". Their types show
  // again only in the JSON output.
  const std::vector<std::pair<std::string, std::string>> expectedFields{
      {"user", "ann"}, {"note", "two words"},
      {"empty", ""},   {"quote", R"(say "hi" \)"},
      {"n", "42"},     {"x", "1.5"},
      {"ok", "true"},  {"line2", "a\nb"}};
  // 2026-03-01T00:00:00.123456Z, with a fraction that a reader working in milliseconds would cut.
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::microseconds(1772323200123456));
  for (const auto& layout : layouts) {
    RecordFormatter formatter(layout.write);
    std::string file;
    for (const std::string& message : messages) {
      ::tavik::Record record;
      record.level = common::LogLevel::Warn;
      record.time = time;
      record.message = message;
      record.threadId = 48213;
      record.loggerName = "app.db";
      record.source = {"/src/app.cpp", "main", 27};
      if (layout.fields) {
        record.fields = fields;
      }
      // maxSize() gives an upper bound, and format() returns how much it really wrote, so the line
      // is made large first and then trimmed. Without the trimming, nul bytes would follow each
      // line in the file.
      std::string line(formatter.maxSize(record), '\0');
      line.resize(formatter.format(record, line.data()));
      file += line;
    }
    const Read read = readAll(file, layout.read);
    EXPECT_EQ(read.reports, "") << layout.name;
    // The messages hold newlines, so equal counts show that these were escaped and did not split a
    // record. The loop below indexes both vectors and relies on it.
    ASSERT_EQ(read.records.size(), messages.size()) << layout.name << "\n"
                                                    << file;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Seen& seen = read.records[i];
      EXPECT_EQ(seen.message, messages[i]) << layout.name;
      EXPECT_EQ(seen.level, "WARN") << layout.name;
      EXPECT_EQ(seen.time, 1772323200123456) << layout.name;
      EXPECT_TRUE(seen.hasTime) << layout.name;
      if (layout.fields) {
        EXPECT_EQ(seen.logger, "app.db") << layout.name;
        EXPECT_EQ(seen.fields, expectedFields) << layout.name;
      }
      const testing::JsonValue json = StrictJson::parse(seen.json);
      EXPECT_EQ(json.at("message").text, messages[i]) << layout.name;
      // The same UTC text is expected for all layouts, including the pattern that writes
      // {time:local}.
      EXPECT_EQ(json.at("time").text, "2026-03-01T00:00:00.123456Z");
      if (layout.fields) {
        EXPECT_EQ(json.at("thread").text, "48213") << layout.name;
        // Number and bool come back as JSON types even from a pattern's line, where they are mere
        // text; "two words" stays a string.
        EXPECT_EQ(json.at("n").type, testing::JsonValue::Type::Number);
        EXPECT_EQ(json.at("ok").type, testing::JsonValue::Type::Bool);
        EXPECT_EQ(json.at("note").text, "two words");
      }
    }
  }
}

// Patterns with padding, braces, a time of another format, fields left out,
// and lines that continue a record or match it only in part.
TEST(CatCoreTest, ReadsLinesOfAPattern) {
  // An empty string means the part is absent. Some rows by their numbers: "app" centred in ten
  // places leaves seven stars, three before and four after. Doubled braces stand for one, so
  // {{{level}}} is a level in braces. Width counts characters, not bytes: four stars of three
  // bytes each pad WARN to eight. "WAR" is enough to know WARN by. The logger "a]b" survives
  // because the text after it is "] ", not "]" alone. "hello |" matches although the space before
  // the empty fields is missing.
  const struct {
    std::string pattern;
    std::string line;
    std::string level;
    std::string logger;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"{level:<8}|{message}", "INFO    |hi", "INFO", "", "hi", {}},
      {"{level:>8}|{message}", "   ERROR|hi", "ERROR", "", "hi", {}},
      {"{logger:*^10} {message}", "***app**** hi", "", "app", "hi", {}},
      {"{{{level}}} {message}", "{WARN} x {y}", "WARN", "", "x {y}", {}},
      {"{message} | {fields}", "hello |", "", "", "hello", {}},
      {"{message} | {fields}",
       "a | b | k=\"v w\"",
       "",
       "",
       "a | b",
       {{"k", "v w"}}},
      // Which end of a message is whose is a guess: the fields take the
      // longest tail of pairs.
      {"{message} {fields}",
       "set a=b now c=d",
       "",
       "",
       "set a=b now",
       {{"c", "d"}}},
      {"[{logger}] {message}", "[a]b] m", "", "a]b", "m", {}},
      {"{level:<5l} {message}", "warn  x", "WARN", "", "x", {}},
      {"{level:.3}|{logger:>6.6}|{message}",
       "WAR|  core|x",
       "WARN",
       "core",
       "x",
       {}},
      {"{level:\xE2\x98\x85^8}|{message}",
       "\xE2\x98\x85\xE2\x98\x85WARN\xE2\x98\x85\xE2\x98\x85|x",
       "WARN",
       "",
       "x",
       {}},
      {"{time:%Y-%m-%d %H:%M:%S.%3f} {level:<5} [{logger:>10.10}] {thread:>6} "
       "{message} {fields}",
       "2026-12-11 15:43:24.123 WARN  [  checkout]  48213 card declined",
       "WARN",
       "checkout",
       "card declined",
       {}},
  };
  for (const auto& c : cases) {
    // A failed count prints the reports, which tell why the line was refused.
    const Read read = readAll(c.line + "\n", patternLayout(c.pattern));
    ASSERT_EQ(read.records.size(), 1U) << c.pattern << " " << read.reports;
    const Seen& seen = read.records[0];
    EXPECT_EQ(seen.level, c.level) << c.pattern;
    EXPECT_EQ(seen.logger, c.logger) << c.pattern;
    EXPECT_EQ(seen.message, c.message) << c.pattern;
    EXPECT_EQ(seen.fields, c.fields) << c.pattern;
  }

  // A time of day without a date names no instant, so the text is kept and hasTime stays false.
  const Read clock =
      readAll("15:43:24 hi\n", patternLayout("{time:%H:%M:%S} {message}"));
  ASSERT_EQ(clock.records.size(), 1U);
  EXPECT_EQ(clock.records[0].timeText, "15:43:24");
  EXPECT_FALSE(clock.records[0].hasTime);

  // A line that starts as no record does continues the one before; one
  // that starts as a record does but does not match is damaged.
  const Read mixed = readAll(
      "2026-03-01T00:00:00Z [a] first\n  at frame 1\n2026-03-01T00:00:01Z "
      "broken\n"
      "2026-03-01T00:00:02Z [b] second\n",
      patternLayout("{time} [{logger}] {message}"));
  // Four lines give two records: one line joins the first record, and one is dropped as damaged.
  ASSERT_EQ(mixed.records.size(), 2U) << mixed.reports;
  EXPECT_EQ(mixed.records[0].message, "first\n  at frame 1");
  EXPECT_EQ(mixed.records[1].logger, "b");
  // The number counts lines of the input, not records, so the continuation line before it is
  // included.
  EXPECT_EQ(mixed.reports, "tavik-cat: memory:3: does not match the pattern\n");
}

// Checks parseTime() row by row and then takes each accepted instant through appendUtcTime() and
// back.
TEST(CatCoreTest, ReadsIso8601Times) {
  // `size` is the number of bytes parseTime() takes from the front, 0 if it refuses the text. With
  // "+01:00 rest" it is 32, and " rest" is left alone. An offset is subtracted: 19:30 at -0430 is
  // midnight UTC of the next day. Digits after the sixth are dropped, not rounded. The size 11
  // marks the row of a bare date, for which 10 is expected, the date without its Z.
  const struct {
    std::string text;
    bool dateAlone;
    std::size_t size;
    std::int64_t micros;
  } cases[] = {
      {"2026-03-01T00:00:00.123456Z", false, 27, 1772323200123456},
      {"2026-03-01T01:00:00.123456+01:00 rest", false, 32, 1772323200123456},
      {"2026-02-28T19:30:00-0430", false, 24, 1772323200000000},
      {"2026-03-01 00:00:00.5Z", false, 22, 1772323200500000},
      {"2026-03-01T00:00:00.123456789Z", false, 30, 1772323200123456},
      {"2026-03-01T00:00Z", false, 17, 1772323200000000},
      {"1970-01-01T00:00:00Z", false, 20, 0},
      {"1969-12-31T23:59:59.999999Z", false, 27, -1},
      {"2024-02-29T00:00:00Z", false, 20, 1709164800000000},
      {"2026-03-01Z", true, 11, 0},  // the date alone takes no zone
      {"2026-02-29T00:00:00Z", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-03-01T24:00:00Z", false, 0, 0},
      {"2026-03-01", false, 0, 0},
      {"26-03-01T00:00:00Z", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::int64_t micros = 0;
    EXPECT_EQ(parseTime(c.text, micros, c.dateAlone),
              c.size == 11 ? 10 : c.size)
        << c.text;
    // Refused texts and the bare date have no instant to compare.
    if (c.size != 0 && c.size != 11) {
      EXPECT_EQ(micros, c.micros) << c.text;
      std::string utc;
      appendUtcTime(micros, utc);
      std::int64_t again = 0;
      // The written form has a fixed length: ten bytes of date, T, eight of time, a point, six
      // digits and Z make 27, also for the instant just before 1970.
      EXPECT_EQ(parseTime(utc, again), 27U) << utc;
      EXPECT_EQ(again, micros) << utc;
    }
  }
}

// Whatever bytes a line holds, the JSON output is strict JSON: bytes that
// are not UTF-8 become U+FFFD, escapes decoded and written again.
TEST(CatCoreTest, JsonOutputIsStrictJsonWhateverTheLineHolds) {
  // One line in the text layout, one in logfmt and two JSON objects. Each has at least one faulty
  // byte sequence in its message, which the loop counts on.
  const std::string lines[] = {
      "2026-03-01T00:00:00.000000Z [INFO] bad \xFF\xFE utf-8 \xE2\x82, \\x01, "
      "\\\\, \\q and \\x\n",
      "time=2026-03-01T00:00:01Z level=oops msg=\"q \\\" \xff\" k=\xC0\x80 "
      "n=-1.5e+3 not=1e\n",
      "{\"time\":\"2026-03-01T00:00:02Z\",\"level\":\"INFO\",\"message\":"
      "\"\\ud83d\\ude00 \\ud800 \xFF\",\"nested\":{\"a\":[\"\xFF\"]},"
      "\"level2\":null}\n",
      // Keys that differ only in bytes that are not UTF-8 come out alike.
      "{\"message\":\"\xFF\",\"k\xA0\":1,\"k\xEF\xBF\xBD\":2,\"k\xFF\":3,"
      "\"n\":{\"a\":1,\"a\":{\"b\":[1,{\"c\":2,\"c\":3}]},\"d\xFF\":[],"
      "\"d\xFE\":{}}}\n",
  };
  for (const std::string& line : lines) {
    const Read read = readAll(line, {});
    ASSERT_EQ(read.records.size(), 1U) << line << read.reports;
    const testing::JsonValue json = StrictJson::parse(read.records[0].json);
    // The three bytes are U+FFFD in UTF-8.
    EXPECT_NE(json.at("message").text.find("\xEF\xBF\xBD"), std::string::npos)
        << read.records[0].json;
  }
  const testing::JsonValue text =
      StrictJson::parse(readAll(lines[0], {}).records[0].json);
  // The two stray bytes give one replacement character each, while the cut sequence \xE2\x82 gives
  // one for both. The escape \x01 becomes the byte and a doubled backslash becomes one, but \q and
  // an \x without digits are no escapes and stay as they are.
  EXPECT_EQ(
      text.at("message").text,
      "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8 \xEF\xBF\xBD, \x01, \\, \\q and \\x");
  const testing::JsonValue logfmt =
      StrictJson::parse(readAll(lines[1], {}).records[0].json);
  // An unknown level is not lost: its text goes to the output as it was.
  EXPECT_EQ(logfmt.at("level").text, "oops");
  EXPECT_EQ(logfmt.at("n").type, testing::JsonValue::Type::Number);
  // "1e" looks like a number but is none in JSON, so it has to be written as a string; bare, it
  // would fail the strict parse.
  EXPECT_EQ(logfmt.at("not").text, "1e");
}

// Colour by default on a terminal only, and never with NO_COLOR; and no
// byte of a file reaches the terminal as a control code.
TEST(CatCoreTest, ColoursATerminalUnlessNoColorAndEscapesWhatItShows) {
  const common::testing::TempDir dir;
  const std::string line =
      R"({"time":"2026-03-01T00:00:00Z","level":"ERROR","message":"red \u001b[31m bell \u0007"})";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // run() reads it.
  std::ofstream(dir / "app.log") << line << "\n";
  // `colored` is the outcome of three inputs: the arguments win over NO_COLOR, which wins over the
  // terminal. So "-o color" colours despite NO_COLOR, and "-o raw" does not colour even on a
  // terminal.
  const struct {
    bool terminal;
    bool noColor;
    std::vector<std::string> args;
    bool colored;
  } cases[] = {
      {true, false, {}, true},
      {false, false, {}, false},
      {true, true, {}, false},
      {false, false, {"--color=always"}, true},
      {true, false, {"--color=never"}, false},
      {true, true, {"-o", "color"}, true},
      {true, false, {"-o", "raw"}, false},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    std::vector<std::string> args = c.args;
    args.push_back((dir / "app.log").string());
    ASSERT_TRUE(parseOptions(args, options, error)) << error;
    std::string out;
    // Takes the place of the process's streams and surroundings, so a terminal can be claimed
    // without there being one.
    Environment environment;
    environment.writeOut = [&out](std::string_view text) {
      out.append(text);
      return std::error_code();
    };
    environment.writeErr = [](std::string_view /*line*/) {};
    environment.outputIsTerminal = c.terminal;
    environment.noColor = c.noColor;
    EXPECT_EQ(run(options, environment), kExitOk);
    // In colour the time is dim and the level red, each followed by a reset, and the decoded
    // control bytes are shown as the texts \x1B and \x07. Without colour the line comes out byte
    // for byte as it is in the file, its JSON escapes untouched.
    const std::string shown =
        c.colored ? "\x1b[2m2026-03-01T00:00:00Z\x1b[0m \x1b[31m[ERROR]"
                    "\x1b[0m red \\x1B[31m bell \\x07\n"
                  : line + "\n";
    EXPECT_EQ(out, shown) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tavik::cat
