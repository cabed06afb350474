// The layouts: JSON lines read back by a strict JSON reader, patterns and
// their errors, logfmt fields, local time, colour, and a file sink and the
// console writing them.
#include "tavik/sinks/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "strict_json.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_logger.h"
#include "temp_dir.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::TempDir;
using tavik::testing::JsonValue;
using tavik::testing::StrictJson;

// 2026-12-11T15:43:24.123456Z
const std::chrono::system_clock::time_point kTime{
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(1797003804123456))};

Record sample(std::string_view message = "hello", Fields fields = {}) {
  Record record;
  record.level = LogLevel::Warn;
  record.time = kTime;
  record.message = message;
  record.source = {"src/app.cpp", "serve", 42};
  record.threadId = 4711;
  record.loggerName = "web";
  record.fields = fields;
  return record;
}

std::string render(RecordFormatter& formatter, const Record& record,
                   bool color = false) {
  std::string out(formatter.maxSize(record), '\0');
  out.resize(formatter.format(record, out.data(), color));
  return out;
}

JsonValue jsonLine(const Record& record) {
  RecordFormatter formatter(Layout::json());
  const std::string line = render(formatter, record);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
  return StrictJson::parse(line);
}

TEST(JsonLayoutTest, MembersInOrderWithTheirTypes) {
  const Field fields[] = {{"user", "ann"},
                          {"attempt", 3},
                          {"bytes", std::uint64_t{18446744073709551615U}},
                          {"ratio", 0.1},
                          {"tiny", 5e-324},
                          {"ok", true}};
  const JsonValue line = jsonLine(sample("hello", fields));
  std::vector<std::string> names;
  for (const auto& [name, value] : line.members) {
    names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "time", "level", "logger", "thread", "file", "line", "function",
                "message", "user", "attempt", "bytes", "ratio", "tiny", "ok"}));
  EXPECT_EQ(line.at("time").text, "2026-12-11T15:43:24.123456Z");
  EXPECT_EQ(line.at("level").text, "WARN");
  EXPECT_EQ(line.at("thread").text, "4711");
  EXPECT_EQ(line.at("thread").type, JsonValue::Type::Number);
  EXPECT_EQ(line.at("line").text, "42");
  EXPECT_EQ(line.at("user").text, "ann");
  EXPECT_EQ(line.at("attempt").text, "3");
  EXPECT_EQ(line.at("bytes").text, "18446744073709551615");
  EXPECT_EQ(std::stod(line.at("ratio").text), 0.1);  // reads back exactly
  EXPECT_EQ(std::strtod(line.at("tiny").text.c_str(), nullptr), 5e-324);
  EXPECT_EQ(line.at("ok").type, JsonValue::Type::Bool);
  EXPECT_TRUE(line.at("ok").boolean);

  // What is unknown is left out.
  Record bare = sample();
  bare.source = {};
  bare.loggerName = {};
  const JsonValue short_ = jsonLine(bare);
  for (const char* absent : {"logger", "file", "line", "function"}) {
    EXPECT_EQ(short_.find(absent), nullptr) << absent;
  }
}

TEST(JsonLayoutTest, EveryLineParsesWhateverItHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string message;
    std::string expected;  // as the reader decodes it
  } messages[] = {
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {std::string("nul \0 bell \a esc \x1b del \x7f", 24),
       std::string("nul \0 bell \a esc \x1b del \x7f", 24)},
      {"line\nbreak\r\ttab", "line\nbreak\r\ttab"},
      {"utf-8: h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e",
       "utf-8: h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80!",
       "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
      {"too big \xf4\x90\x80\x80",
       "too big \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(40, '"') + std::string(33, '\x01'),
       std::string(40, '"') + std::string(33, '\x01')},
  };
  for (const auto& c : messages) {
    SCOPED_TRACE(c.message);
    const Field fields[] = {{"echo", c.message}, {c.message, 1}};
    try {
      const JsonValue line = jsonLine(sample(c.message, fields));
      EXPECT_EQ(line.at("message").text, c.expected);
      EXPECT_EQ(line.at("echo").text, c.expected);
      EXPECT_NE(line.find(c.expected), nullptr) << "the key, escaped";
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  const Field numbers[] = {{"nan", std::nan("")}, {"inf", inf}, {"ninf", -inf}};
  const JsonValue line = jsonLine(sample("numbers", numbers));
  EXPECT_EQ(line.at("nan").text, "NaN");
  EXPECT_EQ(line.at("nan").type, JsonValue::Type::String);
  EXPECT_EQ(line.at("inf").text, "Infinity");
  EXPECT_EQ(line.at("ninf").text, "-Infinity");
}

TEST(JsonLayoutTest, CollidingKeysKeepTheFirstAndNeverRepeat) {
  const Field fields[] = {
      {"message", "field"}, {"level", 9},    {"k", "first"},
      {"k", "second"},      {"_message", 1}, {"\xff", "a"},
      {"\xfe", "b"},        {"", "empty"},   {"", "again"},
  };
  try {
    const JsonValue line = jsonLine(sample("text", fields));
    EXPECT_EQ(line.at("message").text, "text");
    EXPECT_EQ(line.at("_message").text, "field");
    EXPECT_EQ(line.at("_level").text, "9");
    EXPECT_EQ(line.at("level").text, "WARN");
    EXPECT_EQ(line.at("k").text, "first");
    EXPECT_EQ(line.at("\xef\xbf\xbd").text, "a");
    EXPECT_EQ(line.at("").text, "empty");
    EXPECT_EQ(line.members.size(), 8U + 5U);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST(PatternLayoutTest, PlaceholdersAndLiterals) {
  const Field fields[] = {{"user", "ann"},           {"note", "two words"},
                          {"quote", "say \"hi\"\n"}, {"empty", ""},
                          {"bad key=x", 1.5},        {"user", "again"}};
  const struct {
    std::string pattern;
    std::string line;
  } cases[] = {
      {"{time} [{level}] {message}",
       "2026-12-11T15:43:24.123456Z [WARN] hello\n"},
      {"{logger}/{thread} {file}:{line} {function}()",
       "web/4711 src/app.cpp:42 serve()\n"},
      {"{fields}",
       "user=ann note=\"two words\" quote=\"say \\\"hi\\\"\\n\" empty=\"\" "
       "bad_key_x=1.5\n"},
      {"{{literal}} {{{level}}}", "{literal} {WARN}\n"},
      {"", "\n"},
      {"no placeholders", "no placeholders\n"},
  };
  for (const auto& c : cases) {
    RecordFormatter formatter(Layout::pattern(c.pattern));
    EXPECT_EQ(render(formatter, sample("hello", fields)), c.line) << c.pattern;
  }
  // A message cannot forge a line; an unknown line number is left out.
  RecordFormatter formatter(Layout::pattern("{file}:{line} {message}"));
  Record record = sample("two\nlines");
  record.source = {};
  EXPECT_EQ(render(formatter, record), ": two\\nlines\n");
}

// `{fields}` of a record with none takes back the space of the literal
// before it, and only that: a message's own trailing space stays.
TEST(PatternLayoutTest, FieldsOfARecordWithNoneLeaveNoTrailingSpace) {
  const Field one[] = {{"user", "ann"}};
  const struct {
    std::string pattern;
    std::string message;
    bool withFields;
    std::string line;
  } cases[] = {
      {"{message} {fields}", "hello", false, "hello\n"},
      {"{message} {fields}", "hello", true, "hello user=ann\n"},
      {"{message}{fields}", "hello ", false, "hello \n"},
      {"{message} | {fields}", "hello", false, "hello |\n"},
      {"{message} {fields} end", "hello", false, "hello end\n"},
  };
  for (const auto& c : cases) {
    RecordFormatter formatter(Layout::pattern(c.pattern));
    EXPECT_EQ(render(formatter,
                     c.withFields ? sample(c.message, one) : sample(c.message)),
              c.line)
        << c.pattern;
  }
}

TEST(PatternLayoutTest, MalformedPatternsAreRejectedAtConstruction) {
  for (const char* pattern :
       {"{", "}", "{time", "a}b", "{{}", "{unknown}", "{Time}", "{ time}",
        "{time:utc}", "{message}}"}) {
    try {
      static_cast<void>(Layout::pattern(pattern));
      ADD_FAILURE() << "accepted " << pattern;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(pattern), std::string::npos)
          << e.what();
    }
  }
}

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) { set(zone); }
  ~TimeZone() { set(nullptr); }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone == nullptr ? "" : zone);
    _tzset();
#else
    if (zone == nullptr) {
      unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    } else {
      setenv("TZ", zone, 1);  // NOLINT(concurrency-mt-unsafe)
    }
    tzset();
#endif
  }
};

TEST(PatternLayoutTest, LocalTimeCarriesItsOffset) {
  const struct {
    const char* zone;
    std::string time;
  } cases[] = {
      {"UTC0", "2026-12-11T15:43:24.123456+00:00"},
      {"IST-5:30", "2026-12-11T21:13:24.123456+05:30"},
      {"EST5", "2026-12-11T10:43:24.123456-05:00"},
  };
  for (const auto& c : cases) {
    const TimeZone zone(c.zone);
    RecordFormatter formatter(Layout::pattern("{time:local}"));
    EXPECT_EQ(render(formatter, sample()), c.time + "\n") << c.zone;
  }
}

TEST(PatternLayoutTest, SpecsPadCutAndFormatTime) {
  // sample(): WARN, logger "web", thread 4711, src/app.cpp:42 in serve,
  // 2026-12-11T15:43:24.123456Z, a Friday.
  const struct {
    const char* pattern;
    const char* message;
    std::string line;
  } cases[] = {
      {"[{level:<5}]", "", "[WARN ]"},
      {"[{level:>7}]", "", "[   WARN]"},
      {"[{level:^8}]", "", "[  WARN  ]"},
      {"[{level:*^9}]", "", "[**WARN***]"},
      {"[{level:.1}]", "", "[W]"},
      {"[{level:l}] [{level:<6l}]", "", "[warn] [warn  ]"},
      {"[{logger:>12.12}]", "", "[         web]"},
      {"[{logger:.2}]", "", "[we]"},
      {"[{thread:>6}] [{thread:<6}] [{thread:6}] [{thread:06}]", "",
       "[  4711] [4711  ] [  4711] [004711]"},
      {"[{line:04d}] [{file:s}]", "", "[0042] [src/app.cpp]"},
      {"[{message:-<8}]", "hi", "[hi------]"},
      {"[{message:\xC2\xB7>4}]", "h\xC3\xA9", "[\xC2\xB7\xC2\xB7h\xC3\xA9]"},
      {"[{message:.3}]", "h\xC3\xA9llo", "[h\xC3\xA9l]"},
      // An escape counts as the characters it is written with, and is
      // never cut in two.
      {"[{message:.3}]", "a\nb", "[a\\n]"},
      {"[{message:.2}]", "a\nb", "[a]"},
      {"[{message:.3}]", "a\x01z", "[a]"},
      {"[{message:6}]", "a\x01", "[a\\x01 ]"},
      {"[{message:.0}]", "gone", "[]"},
      {"[{message:3}]", "longer", "[longer]"},
      {"{time:%Y-%m-%d %H:%M:%S}", "", "2026-12-11 15:43:24"},
      {"{time:%H:%M:%S.%3f}|{time:%6f}|{time:%9f}|{time:%f}", "",
       "15:43:24.123|123456|123456000|123456"},
      {"{time:%F %T %R %D}", "", "2026-12-11 15:43:24 15:43 12/11/26"},
      {"{time:%a %A %b %B %h %e %j %u %w}", "",
       "Fri Friday Dec December Dec 11 345 5 5"},
      {"{time:%I%p %y %C %s %z %:z %%}", "",
       "03PM 26 20 1797003804 +0000 +00:00 %"},
      {"{time:utc:%H}", "", "15"},
      // spdlog's default line, but for the level names (spdlog's "warning").
      {"[{time:%Y-%m-%d %H:%M:%S.%3f}] [{logger}] [{level:l}] {message}",
       "hello", "[2026-12-11 15:43:24.123] [web] [warn] hello"},
  };
  for (const auto& c : cases) {
    RecordFormatter formatter(Layout::pattern(c.pattern));
    EXPECT_EQ(render(formatter, sample(c.message)), c.line + "\n") << c.pattern;
  }
}

TEST(PatternLayoutTest, SpecsItCannotHonourNameThePlaceholderAndOffset) {
  const struct {
    const char* pattern;
    const char* placeholder;
    const char* offset;
  } cases[] = {
      {"x {level:<5x}", "{level:<5x}", "offset 2"},
      {"{logger:05}", "{logger:05}", "offset 0"},
      {"{thread:+6}", "{thread:+6}", "offset 0"},
      {"{message:.}", "{message:.}", "offset 0"},
      {"{message:99999}", "{message:99999}", "offset 0"},
      {"{line:l}", "{line:l}", "offset 0"},
      {"ab{time:%H:%Q}", "{time:%H:%Q}", "offset 2"},
      {"{time:%H %}", "{time:%H %}", "offset 0"},
      {"{time:no conversion}", "{time:no conversion}", "offset 0"},
      {"{time:local:%4x}", "{time:local:%4x}", "offset 0"},
  };
  for (const auto& c : cases) {
    try {
      static_cast<void>(Layout::pattern(c.pattern));
      ADD_FAILURE() << "accepted " << c.pattern;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.placeholder), std::string::npos) << what;
      EXPECT_NE(what.find(c.offset), std::string::npos) << what;
    }
  }
}

TEST(PatternLayoutTest, TimeFormatsInLocalTimeAndAcrossSeconds) {
  const TimeZone zone("IST-5:30");
  RecordFormatter formatter(
      Layout::pattern("{time:local:%H:%M:%S.%3f%z} {time:%H:%M:%S}"));
  EXPECT_EQ(render(formatter, sample()), "21:13:24.123+0530 15:43:24\n");
  // The cached second gives way to the next, and the line before's text
  // does not linger.
  Record later = sample();
  later.time += std::chrono::milliseconds(1900);
  EXPECT_EQ(render(formatter, later), "21:13:26.023+0530 15:43:26\n");
}

TEST(PatternLayoutTest, ColourWrapsTheLevelButNotItsPadding) {
  RecordFormatter formatter(Layout::pattern("{level:^8}|"));
  EXPECT_EQ(render(formatter, sample(), true), "  \x1b[33mWARN\x1b[0m  |\n");
}

TEST(PatternLayoutTest, AWidthIsWithinTheLinesBound) {
  // maxSize() covers the widest fill (four bytes a character) at the
  // widest width.
  RecordFormatter formatter(Layout::pattern(
      "{level:\xF0\x9F\x99\x82<4096}{message:\xF0\x9F\x99\x82>4096}"));
  const Record record = sample("");
  std::string out(formatter.maxSize(record), '\0');
  const std::size_t size = formatter.format(record, out.data());
  EXPECT_LE(size, out.size());
  EXPECT_EQ(size, 4 + 4092 * 4 + 4096 * 4 + 1);
}

TEST(PatternLayoutTest, ColourWrapsTheLevelAndJsonHasNone) {
  RecordFormatter pattern(Layout::pattern("{level}: {message}"));
  EXPECT_EQ(render(pattern, sample(), true), "\x1b[33mWARN\x1b[0m: hello\n");
  RecordFormatter json(Layout::json());
  EXPECT_EQ(render(json, sample(), true), render(json, sample(), false));
}

// A line's time never goes back, whatever the layout.
TEST(PatternLayoutTest, TimesNeverGoBack) {
  RecordFormatter formatter(Layout::pattern("{time}"));
  Record later = sample();
  Record earlier = sample();
  earlier.time -= std::chrono::seconds(5);
  EXPECT_EQ(render(formatter, later), "2026-12-11T15:43:24.123456Z\n");
  EXPECT_EQ(render(formatter, earlier), "2026-12-11T15:43:24.123456Z\n");
}

TEST(LayoutSinkTest, AFileSinkWritesJsonLinesWithFieldsFromTheLogger) {
  TempDir dir;
  const auto path = dir / "app.jsonl";
  FileOptions options;
  options.layout = Layout::json();
  auto file = std::make_shared<FileSink>(path, options);
  RecordLogger logger("api", {file});
  const Field fields[] = {{"status", 200}, {"path", "/a\"b"}};
  Record record;
  record.message = "served";
  record.fields = fields;
  logger.log(record);
  logger.log(LogLevel::Error, "plain");
  file->write(LogLevel::Info, "straight to the sink");
  file->flush();
  const std::string text = readFile(path);
  std::vector<JsonValue> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(StrictJson::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].at("logger").text, "api");
  EXPECT_EQ(lines[0].at("status").text, "200");
  EXPECT_EQ(lines[0].at("path").text, "/a\"b");
  EXPECT_EQ(lines[1].at("level").text, "ERROR");
  EXPECT_EQ(lines[1].at("thread").text, std::to_string(currentThreadId()));
  EXPECT_EQ(lines[2].find("logger"), nullptr);
  EXPECT_EQ(lines[2].at("message").text, "straight to the sink");
}

}  // namespace
}  // namespace tavik::sinks
