// Call sites and their descriptors: what an asynchronous call's entry points
// to is its own site's, whichever logger and thread use it, and however many
// other sites share its format string or its argument types.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_site_other.h"
#include "record_journal.h"
#include "tavik/format/log.h"
#include "tavik/logger/logger.h"

namespace tavik::testing {
namespace {

// Pairs a logger with the journal that collects its records. The journal must stay declared before
// the logger: members are initialised in declaration order, and the logger's initialiser reads it.
// Passing false for async gives a synchronous logger with the same journal. Trace is set so that
// the level filters out none of the calls made in the tests.
struct Async {
  std::shared_ptr<RecordJournal> journal = std::make_shared<RecordJournal>();
  Logger logger;
  explicit Async(const char* name, bool async = true)
      : logger(name, {journal}, LoggerOptions{.async = async}) {
    logger.setLevel(LogLevel::Trace);
  }
};

// The one call site both loggers and both threads go through; returns its
// line.
std::uint32_t sharedSite(Logger& logger, int value) {
  // The logging call has to stay on the very next line, or the returned number no longer matches
  // the one in its records.
  const std::uint32_t line = __LINE__ + 1;
  info(logger, "shared {}", value);
  return line;
}

TEST(CallSiteTest, ASiteSharedByTwoLoggersAndTwoThreadsKeepsEachCallsOwn) {
  constexpr int kCalls = 2000;
  // Goes through the site once, before the threads start, to learn its line. The logger is at
  // Fatal and has no journal, so this Info call adds nothing to the counts below.
  const std::uint32_t siteLine = [] {
    Logger quiet("quiet");
    quiet.setLevel(LogLevel::Fatal);
    return sharedSite(quiet, 0);
  }();
  Async first("first");
  Async second("second");
  // Thread 0 logs 0 to 1999 and thread 1 logs 2000 to 3999. As kCalls is even, a value has the
  // parity of its i, so even values go to the first logger and odd ones to the second. Each logger
  // gets 1000 calls from either thread, 2000 in all. An odd kCalls would break the parity check
  // below.
  const auto run = [&](int thread) {
    for (int i = 0; i < kCalls; ++i) {
      sharedSite(i % 2 == 0 ? first.logger : second.logger,
                 thread * kCalls + i);
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  // The journals are read only after both flushes, since records may still be queued when the
  // threads have ended.
  first.logger.flush();
  second.logger.flush();
  for (Async* each : {&first, &second}) {
    const std::vector<OwnedRecord> records = each->journal->records();
    ASSERT_EQ(records.size(), std::size_t{kCalls}) << each->logger.name();
    std::map<std::uint64_t, int> lastOfThread;
    for (const OwnedRecord& record : records) {
      EXPECT_EQ(record.loggerName, each->logger.name());
      EXPECT_EQ(record.level, LogLevel::Info);
      EXPECT_EQ(record.line, siteLine);
      EXPECT_EQ(record.function, "sharedSite");
      // Skips the 7 characters of "shared " to reach the number.
      const int value = std::stoi(record.message.substr(7));
      EXPECT_EQ(record.message, "shared " + std::to_string(value));
      const bool even = value % 2 == 0;
      EXPECT_EQ(even, &each->logger == &first.logger) << record.message;
      // Each thread's calls arrive in the order they were made.
      const auto [at, fresh] = lastOfThread.emplace(record.threadId, value);
      // When the thread already has an entry, emplace() leaves it alone and returns it, so
      // at->second is still the previous value. The strict comparison also catches a repeated
      // record.
      if (!fresh) {
        EXPECT_LT(at->second, value);
        at->second = value;
      }
    }
    EXPECT_EQ(lastOfThread.size(), 2U);
  }
}

TEST(CallSiteTest, SitesWithOneFormatStringKeepTheirOwnSource) {
  for (const bool async : {true, false}) {
    Async sink("sites", async);
    Logger& logger = sink.logger;
    // The expected lines are counted from this call, so adding or removing a line, even a comment,
    // between here and the warn() loop breaks them.
    info(logger, "same text {}", 1);
    const std::uint32_t firstLine = __LINE__ - 1;
    info(logger, "same text {}", 2);
    TAVIK_INFO(logger, "same text {}", 3);
    logFromOtherFile(logger, 4);
    macroFromOtherFile(logger, 5);
    // One site, called at different levels: the level is the call's.
    for (const LogLevel level : {LogLevel::Debug, LogLevel::Error}) {
      log(logger, level, "same text {}", 6);
    }
    for (int i = 0; i < 2; ++i) {
      warn(logger, "same text {}", 7 + i);  // one site, two calls
    }
    logger.flush();

    const std::vector<OwnedRecord> records = sink.journal->records();
    struct Expected {
      std::string message;
      bool thisFile;
      std::uint32_t line;  // 0: any line of the other file
      LogLevel level;
    };
    const std::uint32_t l = firstLine;
    const std::vector<Expected> expected = {
        {"same text 1", true, l, LogLevel::Info},
        {"same text 2", true, l + 2, LogLevel::Info},
        {"same text 3", true, l + 3, LogLevel::Info},
        {"same text 4", false, 0, LogLevel::Info},
        {"same text 5", false, 0, LogLevel::Info},
        {"same text 6", true, l + 8, LogLevel::Debug},
        {"same text 6", true, l + 8, LogLevel::Error},
        {"same text 7", true, l + 11, LogLevel::Warn},
        {"same text 8", true, l + 11, LogLevel::Warn},
    };
    // Stops here on a mismatch, because the loop and the checks after it index records by
    // position.
    ASSERT_EQ(records.size(), expected.size()) << "async " << async;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const OwnedRecord& record = records[i];
      const Expected& want = expected[i];
      EXPECT_EQ(record.message, want.message) << i;
      EXPECT_EQ(record.level, want.level) << i;
      const bool thisFile =
          record.file.find("call_site_test.cpp") != std::string::npos;
      const bool otherFile =
          record.file.find("call_site_other.cpp") != std::string::npos;
      EXPECT_TRUE(want.thisFile ? thisFile : otherFile)
          << i << ": " << record.file;
      if (want.line != 0) {
        EXPECT_EQ(record.line, want.line) << i;
      }
    }
    // The two calls of the other file come from its two lines.
    EXPECT_NE(records[3].line, records[4].line);
    EXPECT_EQ(records[3].function, "logFromOtherFile");
    EXPECT_EQ(records[4].function, "macroFromOtherFile");
  }
}

TEST(CallSiteTest, ABacktraceKeepsTheSiteOfEachCall) {
  Async sink("kept");
  Logger& logger = sink.logger;
  logger.setLevel(LogLevel::Info);
  logger.enableBacktrace(8);
  // The two checks on source lines need these three statements to stay on consecutive lines.
  debug(logger, "kept {}", 1);
  const std::uint32_t line = __LINE__ - 1;
  debug(logger, "kept with nothing to copy");
  logFromOtherFile(logger, 2);  // at Info: written at once
  // The Info site just written at once is now below the level, so its next call is kept instead.
  logger.setLevel(LogLevel::Warn);
  logFromOtherFile(logger, 3);  // kept
  error(logger, "trigger");
  logger.flush();
  const std::vector<OwnedRecord> records = sink.journal->records();
  // The record written at once comes first, then the three kept calls in call order, then the
  // error that released them.
  ASSERT_EQ(records.size(), 5U);
  EXPECT_EQ(records[0].message, "same text 2");
  EXPECT_EQ(records[1].message, "kept 1");
  EXPECT_EQ(records[1].level, LogLevel::Debug);
  // The line is that of the kept call, not of the error() that caused it to be written.
  EXPECT_EQ(records[1].line, line);
  EXPECT_EQ(records[2].message, "kept with nothing to copy");
  EXPECT_EQ(records[2].line, line + 2);
  EXPECT_EQ(records[3].message, "same text 3");
  EXPECT_EQ(records[3].function, "logFromOtherFile");
  EXPECT_EQ(records[4].message, "trigger");
}

}  // namespace
}  // namespace tavik::testing
