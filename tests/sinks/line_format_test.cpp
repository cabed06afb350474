// The line every text sink writes: escaping, level names, timestamps.
#include "tavik/sinks/line_format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "tavik/sinks/timestamp.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using std::chrono::microseconds;
using std::chrono::system_clock;
using namespace std::string_literals;

std::string escaped(std::string_view text) {
  std::string out(4 * text.size(), '?');
  out.resize(escapeText(text, out.data()));
  return out;
}

std::string line(LineFormatter& formatter, LogLevel level,
                 std::string_view text,
                 system_clock::time_point time = system_clock::now(),
                 bool color = false) {
  std::string out(LineFormatter::maxLineSize(text.size()), '?');
  out.resize(formatter.format(level, text, time, out.data(), color));
  return out;
}

system_clock::time_point at(std::int64_t micros) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(microseconds(micros)));
}

std::string timestamp(std::int64_t micros) {
  std::string out(UtcTimestamp::kSize, '?');
  UtcTimestamp().format(at(micros), out.data());
  return out;
}

TEST(EscapeTextTest, LeavesNoWayToBreakOrForgeALine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(back\slash)", R"(back\\slash)"},
      {"two\nlines", "two\\nlines"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"tab\tstays", "tab\tstays"},
      {"nul\0inside"s, R"(nul\x00inside)"},
      {"\x01\x1b\x1f\x7f", R"(\x01\x1B\x1F\x7F)"},
      {"\x1f~", R"(\x1F~)"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8
      {"\xff\xfe\x80 bad", "\xff\xfe\x80 bad"},  // not UTF-8: bytes pass
      {"ok\n2026-12-11T15:43:24.123456Z [FATAL] forged",
       "ok\\n2026-12-11T15:43:24.123456Z [FATAL] forged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), c.out) << "input: " << escaped(c.in);
  }
}

TEST(EscapeTextTest, EveryByteHasOneRenderingWhereverItStands) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string in(1, static_cast<char>(byte));
    std::string expected = in;
    if (byte == '\n' || byte == '\r' || byte == '\\') {
      expected = byte == '\n' ? R"(\n)" : byte == '\r' ? R"(\r)" : R"(\\)";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      std::array<char, 8> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
      expected = hex.data();
    }
    EXPECT_EQ(escaped(in), expected) << byte;
    // Long text is scanned sixteen bytes at a time: the byte must be found
    // at the start, the middle and the end of such a block, and in the tail.
    for (const std::size_t at : {0, 16, 31, 40, 47}) {
      std::string text(48, 'a');
      text[at] = static_cast<char>(byte);
      const std::string out = escaped(text);
      EXPECT_EQ(out,
                std::string(at, 'a') + expected + std::string(47 - at, 'a'))
          << byte << " at " << at;
    }
  }
}

TEST(LineFormatterTest, WithoutTimestampsWritesLevelAndText) {
  LineFormatter formatter(LineOptions{false});
  const struct {
    LogLevel level;
    std::string expected;
  } cases[] = {
      {LogLevel::Trace, "[TRACE] m\n"},
      {LogLevel::Debug, "[DEBUG] m\n"},
      {LogLevel::Info, "[INFO] m\n"},
      {LogLevel::Warn, "[WARN] m\n"},
      {LogLevel::Error, "[ERROR] m\n"},
      {LogLevel::Fatal, "[FATAL] m\n"},
      {static_cast<LogLevel>(-1), "[UNKNOWN] m\n"},
      {static_cast<LogLevel>(6), "[UNKNOWN] m\n"},
      {static_cast<LogLevel>(INT32_MIN), "[UNKNOWN] m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(formatter, c.level, "m"), c.expected);
  }
  // Only the view's bytes are read, not up to a NUL.
  const std::string_view prefix = std::string_view("abcdef").substr(0, 3);
  EXPECT_EQ(line(formatter, LogLevel::Info, prefix), "[INFO] abc\n");
  EXPECT_EQ(line(formatter, LogLevel::Info, ""), "[INFO] \n");
}

TEST(LineFormatterTest, ColourWrapsOnlyTheLevelField) {
  LineFormatter formatter(LineOptions{false});
  EXPECT_EQ(line(formatter, LogLevel::Info, "m\n", system_clock::now(), true),
            "\x1b[32m[INFO]\x1b[0m m\\n\n");
  EXPECT_EQ(line(formatter, LogLevel::Error, "m", system_clock::now(), true),
            "\x1b[31m[ERROR]\x1b[0m m\n");
}

TEST(LineFormatterTest, NeverExceedsItsBound) {
  LineFormatter formatter;
  const std::string worst(1000, '\x01');
  const std::string out = line(formatter, static_cast<LogLevel>(-7), worst,
                               system_clock::now(), true);
  EXPECT_LE(out.size(), LineFormatter::maxLineSize(worst.size()));
  EXPECT_EQ(out.size(), UtcTimestamp::kSize + 1 + 5 + 9 + 4 + 1 + 4000 + 1);
}

TEST(UtcTimestampTest, RendersUtcWithMicroseconds) {
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1797003804123456, "2026-12-11T15:43:24.123456Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {4107542400000000, "2100-03-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-2208988800000000, "1900-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp(c.micros), c.text) << c.micros;
  }
}

TEST(UtcTimestampTest, AgreesWithTheCLibraryAcrossTwoCenturies) {
  UtcTimestamp stamp;  // one object, so the per-second cache is exercised
  for (std::int64_t second = 0; second < 4102444800;
       second += 86400 * 13 + 3607) {
    const auto time = static_cast<std::time_t>(second);
    std::array<char, 32> expected{};
    std::strftime(expected.data(), expected.size(), "%Y-%m-%dT%H:%M:%S.000007Z",
                  std::gmtime(&time));  // NOLINT(concurrency-mt-unsafe)
    std::string out(UtcTimestamp::kSize, '?');
    stamp.format(at(second * 1000000 + 7), out.data());
    ASSERT_EQ(out, expected.data()) << second;
  }
}

TEST(LineFormatterTest, TimestampsAreTheRecordsTimeAndNeverGoBack) {
  LineFormatter formatter;
  EXPECT_EQ(line(formatter, LogLevel::Warn, "a", at(1797003804123456)),
            "2026-12-11T15:43:24.123456Z [WARN] a\n");
  // Same second, then a clock stepped back: the earlier time is not shown.
  EXPECT_EQ(line(formatter, LogLevel::Warn, "b", at(1797003804123999)),
            "2026-12-11T15:43:24.123999Z [WARN] b\n");
  EXPECT_EQ(line(formatter, LogLevel::Warn, "c", at(1797003700000000)),
            "2026-12-11T15:43:24.123999Z [WARN] c\n");
  EXPECT_EQ(line(formatter, LogLevel::Warn, "d", at(1797003805000000)),
            "2026-12-11T15:43:25.000000Z [WARN] d\n");

  // The clock itself: the lines of a burst are in order and near now.
  LineFormatter live;
  std::string previous;
  const auto before = system_clock::now();
  for (int i = 0; i < 1000; ++i) {
    std::string out(LineFormatter::maxLineSize(1), '?');
    out.resize(live.format(LogLevel::Info, "x", out.data()));
    const std::string stamp = out.substr(0, UtcTimestamp::kSize);
    ASSERT_LE(previous, stamp);
    previous = stamp;
  }
  std::string first(UtcTimestamp::kSize, '?');
  UtcTimestamp().format(before, first.data());
  EXPECT_LE(first, previous);
}

}  // namespace
}  // namespace tavik::sinks
