/*
 * Checks the formatting calls that sit in front of a logger: when arguments are evaluated and
 * formatted, what text arrives and which exceptions reach the caller. The tests log through
 * functions and macros into a TestLogger, or into a MultiSinkLogger with recording sinks, and
 * compare what was recorded. Small argument types make the steps in between visible, as their
 * formatters count their runs, read a format spec or throw. These formatters are specialised
 * between two openings of the namespace, before the first call that needs them.
 */
#include "tavik/format/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recording_sink.h"
#include "tavik/common/multi_sink_logger.h"
#include "test_logger.h"

namespace tavik {
inline namespace format {
namespace {

using common::LogLevel;
using testing::Record;
using testing::TestLogger;

// An argument whose formatter counts how often it ran.
struct Probe {
  // A pointer, so that copies of the Probe made on the way to the formatter all count in the same
  // int. That int must outlive the call.
  int* formatted;
};

struct Point {
  int x;
  int y;
};

// An argument whose formatter rejects it the way a format string mismatch
// would, with fmt::format_error.
struct Unprintable {};

// An argument whose formatter fails for a reason of its own.
struct Broken {};

}  // namespace
}  // namespace format
}  // namespace tavik

template <>
struct fmt::formatter<tavik::format::Probe> : fmt::formatter<std::string_view> {
  auto format(const tavik::format::Probe& probe,
              fmt::format_context& context) const {
    // Counts in format(), not in parse(), so checking the format string does not add to it.
    ++*probe.formatted;
    return fmt::formatter<std::string_view>::format("probe", context);
  }
};

// "{}" gives (x, y); "{:y}" gives the y coordinate only.
template <>
struct fmt::formatter<tavik::format::Point> {
  // Set by parse() and read by format(), which is const and cannot change it any more.
  bool onlyY = false;

  // constexpr because fmt runs it at compile time for literal format strings. The range starts
  // behind the colon, or at the closing brace for "{}", and the returned iterator must stand on
  // that brace. For "{:y}" it steps over the y.
  constexpr auto parse(fmt::format_parse_context& context) {
    const auto* it = context.begin();
    if (it != context.end() && *it == 'y') {
      onlyY = true;
      ++it;
    }
    if (it != context.end() && *it != '}') {
      // Reached by "{:z}", where z is neither y nor the brace. In a literal string the throw stops
      // the build, with fmt::runtime it is an error while logging.
      throw fmt::format_error("bad point format");
    }
    return it;
  }

  auto format(const tavik::format::Point& point,
              fmt::format_context& context) const {
    if (onlyY) {
      return fmt::format_to(context.out(), "{}", point.y);
    }
    return fmt::format_to(context.out(), "({}, {})", point.x, point.y);
  }
};

template <>
struct fmt::formatter<tavik::format::Unprintable>
    : fmt::formatter<std::string_view> {
  // The return type is spelled out because the body only throws: a plain auto would be deduced as
  // void, which is not what fmt expects of format().
  static auto format(const tavik::format::Unprintable& /*value*/,
                     fmt::format_context& /*context*/)
      -> fmt::format_context::iterator {
    // Thrown while formatting, so a literal "{}" still passes its compile-time check and the error
    // appears only in the call.
    throw fmt::format_error("nothing to print");
  }
};

template <>
struct fmt::formatter<tavik::format::Broken>
    : fmt::formatter<std::string_view> {
  static auto format(const tavik::format::Broken& /*value*/,
                     fmt::format_context& /*context*/)
      -> fmt::format_context::iterator {
    // std::logic_error is no base of fmt::format_error and not derived from it, so a handler for
    // format errors does not catch it.
    throw std::logic_error("formatter bug");
  }
};

namespace tavik {
inline namespace format {
namespace {

TEST(FormatLogTest, FormatsOnlyWhenTheLoggerTakesTheLevel) {
  using Call = std::function<void(common::ILogger&, Probe)>;
  // One signature for the named functions and for log() with a level, so that the same checks run
  // over all of them.
  struct Case {
    LogLevel level;
    Call call;
  };
  const Case cases[] = {
      {LogLevel::Trace, [](auto& l, Probe p) { trace(l, "{} {}", p, 1); }},
      {LogLevel::Debug, [](auto& l, Probe p) { debug(l, "{} {}", p, 1); }},
      {LogLevel::Info, [](auto& l, Probe p) { info(l, "{} {}", p, 1); }},
      {LogLevel::Warn, [](auto& l, Probe p) { warn(l, "{} {}", p, 1); }},
      {LogLevel::Error, [](auto& l, Probe p) { error(l, "{} {}", p, 1); }},
      {LogLevel::Fatal, [](auto& l, Probe p) { fatal(l, "{} {}", p, 1); }},
      {LogLevel::Warn,
       [](auto& l, Probe p) { log(l, LogLevel::Warn, "{} {}", p, 1); }},
      {LogLevel::Debug,
       [](auto& l, Probe p) { log(l, LogLevel::Debug, "{} {}", p, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::levelName(c.level));
    for (const LogLevel minLevel :
         {LogLevel::Trace, LogLevel::Info, LogLevel::Error,
          static_cast<LogLevel>(6)}) {
      // A fresh logger for each pair, so the records and level queries below belong to a single
      // call.
      TestLogger logger(minLevel);
      int formatted = 0;
      c.call(logger, Probe{&formatted});
      // Compares as numbers, and equal counts as on. For Debug with a minimum of Info the call is
      // off: the probe is not formatted and no record arrives.
      const bool on = static_cast<std::int32_t>(c.level) >=
                      static_cast<std::int32_t>(minLevel);
      EXPECT_EQ(formatted, on ? 1 : 0);
      const std::vector<Record> expected =
          on ? std::vector<Record>{{c.level, "probe 1"}}
             : std::vector<Record>{};
      EXPECT_EQ(logger.records, expected);
      // Asked exactly once whether the call is on or off: a second query would cost time and could
      // give a different answer.
      EXPECT_EQ(logger.levelQueries, 1U);
    }
  }
}

TEST(FormatLogTest, UnnamedLevelsCompareByValue) {
  TestLogger logger(static_cast<LogLevel>(-7));
  // -8 lies below the minimum of -7 and is dropped, while -7 itself passes in the next call.
  // Values without a name follow the same rule as named ones.
  log(logger, static_cast<LogLevel>(-8), "below");
  log(logger, static_cast<LogLevel>(-7), "at {}", -7);
  TAVIK_LOG(logger, static_cast<LogLevel>(-8), "below");
  TAVIK_LOG(logger, static_cast<LogLevel>(1000), "above {}", 1000);
  EXPECT_EQ(logger.records,
            (std::vector<Record>{{static_cast<LogLevel>(-7), "at -7"},
                                 {static_cast<LogLevel>(1000), "above 1000"}}));
}

TEST(FormatLogTest, MacrosEvaluateArgumentsOnlyWhenTheLevelIsOn) {
  TestLogger logger(LogLevel::Info);
  int evaluated = 0;
  int loggerUses = 0;
  // Returns the new count, which goes into the text: "i1" to "f4" and "l5" show that each argument
  // ran once and in order.
  const auto argument = [&] { return ++evaluated; };
  const auto theLogger = [&]() -> common::ILogger& {
    ++loggerUses;
    return logger;
  };

  // The minimum is Info, so these three calls are off and must leave the argument untouched. The
  // logger expression still runs, as its level has to be asked.
  TAVIK_TRACE(theLogger(), "{}", argument());
  TAVIK_DEBUG(theLogger(), "{}", argument());
  TAVIK_LOG(theLogger(), LogLevel::Debug, "{}", argument());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(logger.records.empty());

  TAVIK_INFO(theLogger(), "i{}", argument());
  TAVIK_WARN(theLogger(), "w{}", argument());
  TAVIK_ERROR(theLogger(), "e{}", argument());
  TAVIK_FATAL(theLogger(), "f{}", argument());
  TAVIK_LOG(theLogger(), LogLevel::Info, "l{}", argument());
  EXPECT_EQ(evaluated, 5);
  EXPECT_EQ(logger.records, (std::vector<Record>{{LogLevel::Info, "i1"},
                                                 {LogLevel::Warn, "w2"},
                                                 {LogLevel::Error, "e3"},
                                                 {LogLevel::Fatal, "f4"},
                                                 {LogLevel::Info, "l5"}}));
  // Each macro evaluated its logger once and asked for the level once.
  EXPECT_EQ(loggerUses, 8);
  // Three calls that are off and five that are on make 8.
  EXPECT_EQ(logger.levelQueries, 8U);
}

TEST(FormatLogTest, MacrosTakeALoggerOrAnythingThatDereferencesToOne) {
  auto shared = std::make_shared<TestLogger>();
  // A const unique_ptr can be neither copied nor moved from, so the macro has to work through a
  // reference to the handle.
  const std::unique_ptr<TestLogger> unique = std::make_unique<TestLogger>();
  TestLogger plain;
  common::ILogger* raw = &plain;
  // Shares the logger with the handle above, so both lead to the same records.
  const std::shared_ptr<common::ILogger> asInterface = shared;

  // Handles and plain references go through the same macro, which finds the logger behind either.
  TAVIK_INFO(shared, "shared {}", 1);
  TAVIK_INFO(asInterface, "interface {}", 2);
  TAVIK_INFO(unique, "unique {}", 3);
  TAVIK_INFO(raw, "raw {}", 4);
  TAVIK_INFO(plain, "plain {}", 5);
  TAVIK_INFO(*raw, "reference {}", 6);
  // A temporary handle lives until the call is done.
  TAVIK_INFO(std::shared_ptr<common::ILogger>(shared), "temporary {}", 7);

  // Three handles, one logger: the records of the interface pointer and of the temporary are found
  // here too.
  EXPECT_EQ(shared->records,
            (std::vector<Record>{{LogLevel::Info, "shared 1"},
                                 {LogLevel::Info, "interface 2"},
                                 {LogLevel::Info, "temporary 7"}}));
  EXPECT_EQ(unique->records,
            (std::vector<Record>{{LogLevel::Info, "unique 3"}}));
  // raw points at plain, so calls through the pointer, the object and *raw end up in one list.
  EXPECT_EQ(plain.records,
            (std::vector<Record>{{LogLevel::Info, "raw 4"},
                                 {LogLevel::Info, "plain 5"},
                                 {LogLevel::Info, "reference 6"}}));
}

// Each macro is one statement, so the else binds to the right if.
TEST(FormatLogTest, MacrosAreSafeInAnUnbracedIfElse) {
  // Both values are needed to take each branch once. With true, the first if logs "then 1" and the
  // second goes to its else, "else 4".
  for (const bool condition : {true, false}) {
    // At the lowest level, so that TAVIK_TRACE in the last branch leaves a record as well.
    TestLogger logger(LogLevel::Trace);
    // NOLINTBEGIN(readability-braces-around-statements): the point here
    if (condition)
      TAVIK_INFO(logger, "then {}", 1);
    else
      TAVIK_WARN(logger, "else {}", 2);
    if (!condition)
      TAVIK_LOG(logger, LogLevel::Error, "then {}", 3);
    else
      TAVIK_TRACE(logger, "else {}", 4);
    // NOLINTEND(readability-braces-around-statements)

    EXPECT_EQ(logger.records,
              condition ? (std::vector<Record>{{LogLevel::Info, "then 1"},
                                               {LogLevel::Trace, "else 4"}})
                        : (std::vector<Record>{{LogLevel::Warn, "else 2"},
                                               {LogLevel::Error, "then 3"}}));
  }
}

TEST(FormatLogTest, MessagesBeyondTheInlineBufferArriveWhole) {
  // The text around the body adds 5 characters, so even the shortest message is longer than the
  // buffer. The lengths put the end of the body just before, at and just past the buffer's end,
  // and the last is 1 MiB.
  for (const std::size_t length :
       {kInlineBufferSize - 1, kInlineBufferSize, kInlineBufferSize + 1,
        std::size_t{1} << 20U}) {
    SCOPED_TRACE(length);
    TestLogger logger;
    const std::string body(length, 'x');
    info(logger, "<{}|{}>", body, 42);
    // The macro is checked at the same lengths as the function.
    TAVIK_WARN(logger, "<{}|{}>", body, 43);
    EXPECT_EQ(logger.records,
              (std::vector<Record>{{LogLevel::Info, "<" + body + "|42>"},
                                   {LogLevel::Warn, "<" + body + "|43>"}}));
  }
}

// What fmt itself says about a run-time format string and its arguments.
template <typename... Args>
std::string fmtReason(std::string_view format, const Args&... args) {
  // Asks the fmt in use for the reason instead of spelling it out here, so a different wording in
  // another fmt does not break the test.
  try {
    static_cast<void>(fmt::format(fmt::runtime(format), args...));
  } catch (const fmt::format_error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(FormatLogTest, RuntimeFormatErrorsAreLoggedWithTheirReason) {
  // Twice the buffer's size, so the error record must arrive whole as well. The open brace at the
  // end makes the string invalid. The table below refers to this string without copying it, so it
  // has to live as long as the table.
  const std::string longFormat = std::string(2 * kInlineBufferSize, 'y') + "{";
  struct Case {
    std::string_view format;
    std::string reason;
    std::function<void(common::ILogger&)> call;
  };
  // The errors come from three places: fmt's reading of the string, a parse() that refuses its
  // spec and a format() that throws.
  const Case cases[] = {
      {"open {", fmtReason("open {"),
       [](auto& l) { info(l, fmt::runtime("open {"), 1); }},
      {"{} and {}", fmtReason("{} and {}", 1),
       [](auto& l) { info(l, fmt::runtime("{} and {}"), 1); }},
      {"{:d}", fmtReason("{:d}", "text"),
       [](auto& l) { TAVIK_INFO(l, fmt::runtime("{:d}"), "text"); }},
      {"{:z}", "bad point format",
       [](auto& l) {
         // Needs fmt::runtime: as a literal, this string would not compile.
         info(l, fmt::runtime("{:z}"), Point{1, 2});
       }},
      {"value {}", "nothing to print",
       [](auto& l) { info(l, "value {}", Unprintable{}); }},
      {longFormat, fmtReason(longFormat),
       [&](auto& l) { info(l, fmt::runtime(longFormat)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Stops the test if fmt accepted the string, in which case the comparison below would mean
    // nothing.
    ASSERT_NE(c.reason, "(no error)");
    TestLogger logger;
    EXPECT_NO_THROW(c.call(logger));
    // The record keeps its level and holds the raw string, then the reason, as in "{:z} [format
    // error: bad point format]".
    EXPECT_EQ(logger.records,
              (std::vector<Record>{
                  {LogLevel::Info, std::string(c.format) +
                                       " [format error: " + c.reason + "]"}}));
  }

  // A bad format string of a level that is off is not looked at.
  TestLogger logger;
  // Debug is below this logger's minimum, and the level is checked before any formatting.
  debug(logger, fmt::runtime("open {"), 1);
  EXPECT_TRUE(logger.records.empty());
}

TEST(FormatLogTest, ExceptionsOtherThanFormatErrorsReachTheCaller) {
  auto sink = std::make_shared<common::testing::RecordingSink>();
  common::MultiSinkLogger logger({sink});
  // From here the sink throws on delivery, so the exceptions below come out of the logger and not
  // out of fmt.
  sink->failing = true;
  EXPECT_THROW(info(logger, "user {}", "ann"), common::testing::SinkError);
  EXPECT_THROW(TAVIK_ERROR(logger, "user {}", "ann"),
               common::testing::SinkError);
  // The sink's failure while logging a format error is not taken for one.
  EXPECT_THROW(info(logger, fmt::runtime("open {")),
               common::testing::SinkError);
  // Switched off before the next check, so that only the formatter can be what throws there.
  sink->failing = false;

  // A formatter's own failure is not a format error either.
  EXPECT_THROW(info(logger, "{}", Broken{}), std::logic_error);
  // No delivery for Broken either: its exception leaves the call before there is a text to hand to
  // the sink.
  EXPECT_TRUE(sink->deliveries.empty());
  // The logger is still usable afterwards.
  info(logger, "after {}", 1);
  ASSERT_EQ(sink->deliveries.size(), 1U);
  EXPECT_EQ(sink->deliveries[0].text, "after 1");
}

TEST(FormatLogTest, UserTypesWithTheirOwnFormatter) {
  TestLogger logger;
  const Point point{3, -4};
  // Each placeholder has its own formatter object, so the y of the second does not affect the
  // first. The width of 6 puts five spaces in front of the 7, after the one in the string.
  info(logger, "at {} (y={:y}) width {:>6}", point, point, 7);
  TAVIK_WARN(logger, "moved to {}", Point{0, 1});
  EXPECT_EQ(
      logger.records,
      (std::vector<Record>{{LogLevel::Info, "at (3, -4) (y=-4) width      7"},
                           {LogLevel::Warn, "moved to (0, 1)"}}));
}

TEST(FormatLogTest, EndToEndThroughAMultiSinkLogger) {
  // Shared by both sinks, each adding its own name, so it shows the order of delivery across them.
  std::vector<std::string> journal;
  auto first = std::make_shared<common::testing::RecordingSink>("a", &journal);
  auto second = std::make_shared<common::testing::RecordingSink>("b", &journal);
  auto logger = std::make_shared<common::MultiSinkLogger>(
      common::MultiSinkLogger::SinkList{first, second});

  const std::string_view name = "ann";
  info(*logger, "user {} logged in from {} after {} ms, attempt {}", name,
       std::string("10.0.0.7"), 12.5, 3);
  // Neither debug call may leave a trace in the journal, whether made through the function or the
  // macro.
  debug(*logger, "dropped {}", 1);  // below the logger's initial Info
  TAVIK_DEBUG(logger, "dropped {}", 2);
  // 2/3 rounds to 0.667 at three places, and the # adds the 0x in front of ff. The macro takes the
  // shared_ptr itself, the functions need *logger.
  TAVIK_ERROR(logger, "{:.3f} {:#x} {}", 2.0 / 3.0, 255U, true);

  // Each record reaches a and then b before the next one starts.
  EXPECT_EQ(journal,
            (std::vector<std::string>{
                "a:user ann logged in from 10.0.0.7 after 12.5 ms, attempt 3",
                "b:user ann logged in from 10.0.0.7 after 12.5 ms, attempt 3",
                "a:0.667 0xff true", "b:0.667 0xff true"}));
  // Asserted first because the elements are read by index below.
  ASSERT_EQ(first->deliveries.size(), 2U);
  EXPECT_EQ(first->deliveries[0].level, LogLevel::Info);
  EXPECT_EQ(first->deliveries[1].level, LogLevel::Error);
  // Both sinks saw the same formatted text, not a copy each.
  EXPECT_EQ(first->deliveries[1].data, second->deliveries[1].data);
}

}  // namespace
}  // namespace format
}  // namespace tavik
