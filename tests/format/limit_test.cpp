// Limits per call site and backtraces, through the front-end: how many
// calls become records, the `suppressed` field, and what a backtrace writes
// out, in which order, marked how.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "record_journal.h"
#include "tavik/format/log.h"
#include "tavik/logger/logger.h"

namespace tavik {
inline namespace format {
namespace {

using common::LogLevel;
using testing::OwnedRecord;
using testing::RecordJournal;

// An empty result means the record has no such field, which the tests tell apart from a field with
// the value 0.
std::optional<std::uint64_t> suppressedOf(const OwnedRecord& record) {
  for (const auto& field : record.fields) {
    if (field.key == "suppressed") {
      return field.unsignedInteger;
    }
  }
  return std::nullopt;
}

// Needs both the field and the value true: a record without the field counts as not marked.
bool markedAsBacktrace(const OwnedRecord& record) {
  for (const auto& field : record.fields) {
    if (field.key == "backtrace") {
      return field.boolean;
    }
  }
  return false;
}

// Synchronous, and asynchronous (the call copied and formatted later). A
// call site keeps its state for the process, so each run's sites are those
// of its own instance of the template.
class LimitTest : public ::testing::TestWithParam<bool> {
 protected:
  // Declared before the logger, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<RecordJournal> journal = std::make_shared<RecordJournal>();
  Logger logger{"limited", {journal}, LoggerOptions{GetParam()}};

  // Flushes first, so that queued records are in the journal in the asynchronous run too. Returns
  // everything since the test began, not just what is new.
  std::vector<OwnedRecord> records() {
    logger.flush();
    return journal->records();
  }

  // Runs Sites<false> or Sites<true>: fresh call sites for each run.
  template <template <bool> class Sites, typename... Args>
  void run(Args&&... args) {
    // The two instances have separate static state, so the synchronous run cannot use up the
    // limits of the asynchronous one. The arguments are passed on as lvalues, which lets a site
    // count in the test's own variable.
    if (GetParam()) {
      Sites<true>::run(logger, args...);
    } else {
      Sites<false>::run(logger, args...);
    }
  }
};

template <bool>
struct EveryNSites {
  static void run(Logger& logger, int& evaluated) {
    for (int i = 0; i < 10; ++i) {
      // The increment sits among the arguments, so the number shows how often they were evaluated.
      // Calls 0, 3, 6 and 9 pass.
      TAVIK_INFO_EVERY_N(logger, 3, "call {} {}", i, ++evaluated);
    }
  }
};

TEST_P(LimitTest, EveryNLetsTheFirstOfEachNThroughAndSaysHowManyItHeldBack) {
  int evaluated = 0;
  run<EveryNSites>(evaluated);
  const auto kept = records();
  ASSERT_EQ(kept.size(), 4U);
  EXPECT_EQ(evaluated, 4);  // the held back calls' arguments never ran
  const char* messages[] = {"call 0 1", "call 3 2", "call 6 3", "call 9 4"};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].message, messages[i]);
    // Nothing was held back before the first record, so it has no field. Each later one stands for
    // the two calls skipped before it.
    EXPECT_EQ(suppressedOf(kept[i]),
              i == 0 ? std::nullopt : std::optional<std::uint64_t>(2));
  }
}

template <bool>
struct OtherSites {
  static void run(Logger& logger) {
    for (int i = 0; i < 5; ++i) {
      TAVIK_WARN_FIRST_N(logger, 2, "first {}", i);
    }
    for (int i = 0; i < 5; ++i) {
      // An hour is far longer than the test, so only the first of the five calls passes.
      TAVIK_ERROR_EVERY(logger, std::chrono::hours(1), "every {}", i);
    }
    // Passes at once although the loop above has just logged: this is another call site with its
    // own clock.
    TAVIK_ERROR_EVERY(logger, std::chrono::hours(1), "other site");
    // The function form leaves the limiter to the caller. It has to keep its count between calls,
    // hence static.
    static thread_local EveryN everyOther(2);
    for (int i = 0; i < 4; ++i) {
      info(everyOther, logger, "function {}", i);
    }
  }
};

template <bool>
struct NamedSuppressedSites {
  static void run(Logger& logger) {
    for (int i = 0; i < 7; ++i) {
      TAVIK_ERROR_EVERY_N(logger, 3, "queue full at {:>2} ({suppressed} held)",
                          i);
    }
    static thread_local EveryN everyOther(2);
    for (int i = 0; i < 3; ++i) {
      // Doubled braces are literal ones, so a count of 0 in a width of 3 prints as "{  0}".
      info(everyOther, logger, "{{{suppressed:>3}}} function {}", i);
    }
    // The named count takes no position, so the plain {} still gets the 1.
    TAVIK_INFO_EVERY_N(logger, 2, fmt::runtime("runtime {suppressed} {}"), 1);
  }
};

// The format string may name the field: it is always passed then, 0 before
// anything was held back, and the rest of the string is checked as usual.
TEST_P(LimitTest, AFormatStringMayNameTheSuppressedField) {
  run<NamedSuppressedSites>();
  const auto kept = records();
  std::vector<std::string> messages;
  for (const auto& record : kept) {
    messages.push_back(record.message);
    // Holds for the first record of a site too, unlike a call whose string does not name the
    // field.
    EXPECT_TRUE(suppressedOf(record).has_value()) << record.message;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "queue full at  0 (0 held)",
                          "queue full at  3 (2 held)",
                          "queue full at  6 (2 held)",
                          "{  0} function 0",
                          "{  1} function 2",
                          "runtime 0 1",
                      }));
}

TEST_P(LimitTest, FirstNAndEveryPeriodAndTheFunctionForms) {
  run<OtherSites>();
  auto kept = records();
  std::vector<std::string> messages;
  messages.reserve(kept.size());
  for (const auto& record : kept) {
    messages.push_back(record.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first 0", "first 1", "every 0",
                                                "other site", "function 0",
                                                "function 2"}));
  // "function 1" was held back before "function 2".
  EXPECT_EQ(suppressedOf(kept[5]), std::optional<std::uint64_t>(1));
  // The same site after its period: it lets one through, with the count.
  FirstN never(0);
  Every second(std::chrono::milliseconds(20));
  std::uint64_t held = 0;
  // A limit of 0 lets nothing through, not even the first call.
  EXPECT_FALSE(never.pass(held));
  EXPECT_TRUE(second.pass(held));
  EXPECT_FALSE(second.pass(held));
  EXPECT_FALSE(second.pass(held));
  // Longer than the period of 20 ms, so the next call passes and reports the two refused before
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(second.pass(held));
  EXPECT_EQ(held, 2U);
}

template <bool>
struct LevelSites {
  static void run(Logger& logger) {
    for (int round = 0; round < 2; ++round) {
      logger.setLevel(round == 0 ? LogLevel::Warn : LogLevel::Info);
      for (int i = 0; i < 3; ++i) {
        TAVIK_INFO_EVERY_N(logger, 2, "{} {}", round == 0 ? "off" : "on", i);
      }
    }
  }
};

TEST_P(LimitTest, CallsTheLevelTurnsAwayAreNotCounted) {
  run<LevelSites>();
  const auto kept = records();
  // If the three calls turned away in the first round counted, the "on" calls would be numbers 3,
  // 4 and 5, and only "on 1" would pass.
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].message, "on 0");
  EXPECT_EQ(kept[1].message, "on 2");
}

template <bool>
struct ThreadSites {
  static void run(Logger& logger) {
    for (int i = 0; i < 4; ++i) {
      TAVIK_INFO_EVERY_N(logger, 2, "call {}", i);
    }
  }
};

TEST_P(LimitTest, EveryNCountsOnEachThread) {
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this] { run<ThreadSites>(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Each thread makes four calls and keeps numbers 0 and 2, so two threads leave 2 * 2 records.
  EXPECT_EQ(records().size(), 4U);
}

// Formatted only when shown.
struct Counted {
  int value;
};
// Atomic because an asynchronous logger formats on its own thread.
std::atomic<int> formats{0};

}  // namespace

// Lets a call keep a copy of the value and format it later, after the temporary in the call is
// gone.
template <>
struct format_later<Counted> : std::true_type {};

}  // namespace format
}  // namespace tavik

template <>
struct fmt::formatter<tavik::format::Counted> : fmt::formatter<int> {
  auto format(const tavik::format::Counted& counted,
              fmt::format_context& ctx) const {
    ++tavik::format::formats;
    return fmt::formatter<int>::format(counted.value, ctx);
  }
};

namespace tavik {
inline namespace format {
namespace {

TEST_P(LimitTest, ABacktraceWritesTheLastCallsBelowTheLevelBeforeTheTrigger) {
  // Room for three calls: of the four debug calls and the trace below, "debug 1" and "debug 2"
  // fall out.
  logger.enableBacktrace(3);
  formats = 0;
  for (int i = 1; i <= 4; ++i) {
    debug(logger, "debug {}", Counted{i});
  }
  logger.log(LogLevel::Trace, "plain text");  // through the core's call
  // Info is shown but does not trigger the backtrace, so it arrives ahead of the older calls that
  // are still kept.
  info(logger, "shown at once");
  EXPECT_EQ(formats.load(), 0);  // kept, not formatted
  error(logger, "the trigger");
  // The trigger before it emptied the backtrace, so nothing is written twice.
  error(logger, "no backtrace left");
  debug(logger, "kept again {}", 5);
  logger.dumpBacktrace();
  const auto kept = records();
  std::vector<std::string> messages;
  std::vector<bool> marked;
  for (const auto& record : kept) {
    messages.push_back(record.message);
    marked.push_back(markedAsBacktrace(record));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "shown at once", "debug 3", "debug 4", "plain text",
                          "the trigger", "no backtrace left", "kept again 5"}));
  EXPECT_EQ(marked,
            (std::vector<bool>{false, true, true, true, false, false, true}));
  // Four Counted values were logged, but "debug 1" and "debug 2" were pushed out without ever
  // being formatted.
  EXPECT_EQ(formats.load(), 2);  // only the two shown
  EXPECT_EQ(kept[1].level, LogLevel::Debug);
  EXPECT_EQ(kept[3].level, LogLevel::Trace);
  // A kept record has the time of its call, not of the dump.
  EXPECT_LE(kept[1].time, kept[4].time);
  EXPECT_EQ(kept[1].loggerName, "limited");
  // Off again: below the level is dropped.
  logger.enableBacktrace(0);
  debug(logger, "dropped");
  error(logger, "last");
  EXPECT_EQ(records().back().message, "last");
  // Only "last" was added, so neither "dropped" nor an old kept call came out with it.
  EXPECT_EQ(records().size(), kept.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, LimitTest, ::testing::Bool(),
                         [](const auto& info) {
                           // Gives the two runs readable names in place of the index.
                           return info.param ? "Async" : "Sync";
                         });

}  // namespace
}  // namespace format
}  // namespace tavik
