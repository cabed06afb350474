// Built with a compile-time floor of Warn, beside tests built without one.
#define TAVIK_LOG_ACTIVE_LEVEL 3

#include <gtest/gtest.h>

#include <vector>

#include "tavik/format/log.h"
#include "test_logger.h"

namespace tavik {
// Checks which calls survive the floor by counting three things: evaluations of an argument, uses
// of the logger expression and level queries. The floor must be defined before log.h is included,
// since the macros take it from there. The test loggers accept Trace, so a missing Debug or Info
// record is due to the floor and not to the logger's own level.
inline namespace format {
namespace {

using common::LogLevel;
using testing::Record;
using testing::TestLogger;

TEST(FormatActiveLevelTest, MacrosBelowTheFloorAreRemoved) {
  TestLogger logger(LogLevel::Trace);
  int evaluated = 0;
  int loggerUses = 0;
  // Returns the new count, so the number in each message also shows the order of evaluation: "w1",
  // "e2", "f3".
  const auto argument = [&] { return ++evaluated; };
  const auto theLogger = [&]() -> common::ILogger& {
    ++loggerUses;
    return logger;
  };

  TAVIK_TRACE(theLogger(), "{}", argument());
  TAVIK_DEBUG(theLogger(), "{}", argument());
  TAVIK_INFO(theLogger(), "{}", argument());
  // Not even the level is asked for: the calls are gone.
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(loggerUses, 0);
  EXPECT_EQ(logger.levelQueries, 0U);
  EXPECT_TRUE(logger.records.empty());

  TAVIK_WARN(theLogger(), "w{}", argument());
  TAVIK_ERROR(theLogger(), "e{}", argument());
  TAVIK_FATAL(theLogger(), "f{}", argument());
  EXPECT_EQ(evaluated, 3);
  // One query for each macro at or above the floor, and none for the three before.
  EXPECT_EQ(logger.levelQueries, 3U);
  EXPECT_EQ(logger.records, (std::vector<Record>{{LogLevel::Warn, "w1"},
                                                 {LogLevel::Error, "e2"},
                                                 {LogLevel::Fatal, "f3"}}));
}

TEST(FormatActiveLevelTest, TavikLogDropsLevelsBelowTheFloorUnasked) {
  TestLogger logger(LogLevel::Trace);
  int evaluated = 0;
  const auto argument = [&] { return ++evaluated; };
  // The level is a run-time value here. Of the seven, 3, 4 and 99 pass, giving "3 1", "4 2" and
  // "99 3": a value beyond the named levels is kept as it is, and a dropped one evaluates nothing.
  for (const int value : {-1, 0, 1, 2, 3, 4, 99}) {
    TAVIK_LOG(logger, static_cast<LogLevel>(value), "{} {}", value, argument());
  }
  EXPECT_EQ(evaluated, 3);
  EXPECT_EQ(logger.levelQueries, 3U);
  EXPECT_EQ(logger.records,
            (std::vector<Record>{{LogLevel::Warn, "3 1"},
                                 {LogLevel::Error, "4 2"},
                                 {static_cast<LogLevel>(99), "99 3"}}));
}

TEST(FormatActiveLevelTest, FunctionsIgnoreTheFloor) {
  TestLogger logger(LogLevel::Trace);
  // Debug is below the floor, yet the record arrives, because only the macros consult it.
  debug(logger, "debug {}", 1);
  EXPECT_EQ(logger.records,
            (std::vector<Record>{{LogLevel::Debug, "debug 1"}}));
}

}  // namespace
}  // namespace format
}  // namespace tavik
