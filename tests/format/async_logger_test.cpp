// AsyncLogger: what the callers copy, what the background thread formats,
// the order records of several threads reach the sinks in, full queues,
// threads that exit, flush, destruction and failures.
#include "tavik/format/async_logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "record_journal.h"
#include "tavik/sinks/context.h"
#include "tavik/sinks/crash_handler.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_sink.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <csignal>
#endif

// The crash handler does what a crash handler must (formats, allocates),
// which ThreadSanitizer would otherwise stop the crashing child for.
extern "C" const char* __tsan_default_options() {  // NOLINT
  // ThreadSanitizer calls this hook by name while it starts up, so the option also holds in a
  // child process that a death test starts afresh.
  return "report_signal_unsafe=0";
}

namespace tavik {
// Being inline, the namespace makes its names reachable as tavik::X and as tavik::format::X. It is
// closed and reopened around the fmt::formatter specialisations, which C++ does not allow inside
// an unrelated namespace.
inline namespace format {
namespace {

// Formatted later: a copy in the queue is all its formatter reads. Counts
// its live copies, so a test can see each destroyed once.
struct Money {
  // Atomic because copies can be made on the calling thread and destroyed on the logger's thread
  // at the same time.
  static std::atomic<int> alive;
  explicit Money(long value) : cents(value) { ++alive; }
  Money(const Money& other) : cents(other.cents) { ++alive; }
  // Assignment neither creates nor ends an object, so the count stays as it is. With the copy
  // constructor declared there is no implicit move constructor: a move runs the counted copy
  // instead.
  Money& operator=(const Money&) = default;
  ~Money() { --alive; }
  long cents;
};
std::atomic<int> Money::alive{0};

// Not declared: its formatter reads through a pointer, so it is formatted
// on the caller's thread.
struct Gauge {
  // Points at the caller's int, so the text shows whatever that int holds at the moment of
  // formatting.
  const int* reading;
};

enum class Color { Red = 1, Green = 2 };

// Formatted later, by a formatter that throws.
struct Unprintable {
  // Ends up in the exception text, so a test can tell which argument failed.
  int code;
};

}  // namespace
}  // namespace format
}  // namespace tavik

// Opts the type in to being copied into the queue. Such a specialisation must come before the
// first logging call that uses the type.
template <>
struct tavik::format::format_later<tavik::format::Unprintable>
    : std::true_type {};

template <>
struct fmt::formatter<tavik::format::Unprintable>
    : fmt::formatter<std::string_view> {
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  auto format(const tavik::format::Unprintable& value,
              fmt::format_context& context) const -> decltype(context.out()) {
    // Thrown while formatting, not while parsing: the inherited parse() accepts "{}", so a literal
    // format string still passes its compile-time check. The type is not fmt::format_error, so
    // this is not taken for a bad format string.
    throw std::runtime_error("no printer for code " +
                             std::to_string(value.code));
  }
};

template <>
struct tavik::format::format_later<tavik::format::Money> : std::true_type {};

template <>
struct fmt::formatter<tavik::format::Money> : fmt::formatter<std::string_view> {
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  auto format(const tavik::format::Money& money,
              fmt::format_context& context) const {
    // 1234 cents give 1234 / 100 = 12 and 1234 % 100 = 34, hence "12.34". The 02 keeps the leading
    // zero of small remainders: 205 becomes "2.05".
    return fmt::format_to(context.out(), "{}.{:02}", money.cents / 100,
                          money.cents % 100);
  }
};

template <>
struct fmt::formatter<tavik::format::Gauge> : fmt::formatter<int> {
  auto format(const tavik::format::Gauge& gauge,
              fmt::format_context& context) const {
    // Reads through the pointer here, which is why this type must be formatted before the logging
    // call returns.
    return fmt::formatter<int>::format(*gauge.reading, context);
  }
};

template <>
struct fmt::formatter<tavik::format::Color> : fmt::formatter<int> {
  auto format(tavik::format::Color color, fmt::format_context& context) const {
    // Prints the numeric value, so Green arrives as "2", and format specs for int apply.
    return fmt::formatter<int>::format(static_cast<int>(color), context);
  }
};

namespace tavik {
inline namespace format {
namespace {

using common::LogLevel;
using sinks::FieldValue;
using tavik::testing::OwnedRecord;
using tavik::testing::RecordJournal;
using namespace fmt::literals;
using namespace std::chrono_literals;

// Holds every record until the gate opens.
class GateSink final : public sinks::IRecordSink {
 public:
  using IRecordSink::write;
  void write(const sinks::Record& record) override {
    std::unique_lock<std::mutex> lock(mutex);
    // Counted before the wait, so once waitForEntered(1) returns true the delivering thread is
    // known to be inside write().
    ++entered;
    changed.notify_all();
    // The wait releases the mutex, which lets openGate() and waitForEntered() take it meanwhile.
    // Once the gate is open, later records pass straight through.
    changed.wait(lock, [&] { return open; });
    journal.write(record);
  }
  // The gate never closes again. A test has to open it before it waits for delivery on its own
  // thread, by flush() or by destroying the logger, or both sides wait for ever.
  void openGate() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a record that never arrives fails the test
  // instead of hanging it. The count may already be higher than asked for.
  bool waitForEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return entered >= count; });
  }
  RecordJournal journal;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
};

// Fails on every record whose message starts with "fail".
class FailingSink final : public sinks::IRecordSink {
 public:
  using IRecordSink::write;
  void write(const sinks::Record& record) override {
    // rfind with position 0 tries only the start of the text, which makes it a prefix test: "fail
    // 1" throws, "fine" does not. Nothing is stored here, so tests put a RecordJournal beside this
    // sink.
    if (record.message.rfind("fail", 0) == 0) {
      throw std::runtime_error("sink refused " + std::string(record.message));
    }
  }
};

std::vector<std::string> messages(const std::vector<OwnedRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const OwnedRecord& record : records) {
    texts.push_back(record.message);
  }
  return texts;
}

TEST(AsyncLoggerTest, ArgumentsAreCopiedAtTheCallAndFormattedLater) {
  auto journal = std::make_shared<RecordJournal>();
  std::string name = "ann";
  int reading = 5;
  const char* null = nullptr;
  const char array[] = "array";
  {
    // The inner block ends the logger's life before the journal is read: its destructor delivers
    // what is still queued.
    AsyncLogger logger("async", {journal});
    info(logger, "numbers {} {} {} {:.2f} {} {}", -1, 2U, 'c', 2.5, true,
         Color::Green);
    info(logger, "texts {} {} {} {}", name, std::string_view("view"), "literal",
         array);
    const void* pointer = &reading;
    info(logger, "pointer {}", pointer);
    // The Money temporary is gone when this statement ends, so the later formatting can only read
    // the queue's copy. The Gauge has to become text now, while reading is still 5.
    info(logger, "later {} now {}", Money(1234), Gauge{&reading});
    // fmt refuses a null C string with a format_error. The record then carries the raw format
    // string and the reason instead of a message.
    info(logger, "null {}", null);
    // Changed before the background thread can have formatted anything
    // above: it must not matter.
    name = "bob";
    // A Gauge formatted after this line would print "now 6".
    reading = 6;
    // Text that is already complete takes its place behind the formatted calls, so it must arrive
    // last.
    logger.log(LogLevel::Warn, "plain " + name);
  }
  // A copy that was never destroyed would leave the count above 0, one destroyed twice would leave
  // it below.
  EXPECT_EQ(Money::alive.load(), 0) << "each copy destroyed once";
  const std::vector<std::string> texts = messages(journal->records());
  ASSERT_EQ(texts.size(), 6U);
  EXPECT_EQ(texts[0], "numbers -1 2 c 2.50 true 2");
  EXPECT_EQ(texts[1], "texts ann view literal array");
  // The address differs from run to run, so fmt supplies the expected text.
  EXPECT_EQ(texts[2],
            fmt::format("pointer {}", static_cast<const void*>(&reading)));
  EXPECT_EQ(texts[3], "later 12.34 now 5");
  EXPECT_EQ(texts[4], "null {} [format error: string pointer is null]");
  EXPECT_EQ(texts[5], "plain bob");
}

// A formatter that throws on the background thread blames no sink: the
// record still arrives, saying what was logged and what went wrong.
TEST(AsyncLoggerTest, AFormatterThatThrowsLaterStillDeliversItsRecord) {
  using namespace fmt::literals;
  auto journal = std::make_shared<RecordJournal>();
  AsyncLogger logger("async", {journal});
  // The failure replaces the whole message: the raw format string stands in front of the reason,
  // and "ann" appears nowhere.
  info(logger, "price {} for {}", Unprintable{7}, "ann");
  info(logger, "item {}", "item"_a = Unprintable{8});
  // The logger stays alive in this test, so flush() is what makes the journal complete before it
  // is read.
  EXPECT_NO_THROW(logger.flush());
  EXPECT_EQ(logger.failureCount(), 0U);
  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].message,
            "price {} for {} [formatting failed: no printer for code 7]");
  EXPECT_EQ(records[1].message,
            "item {} [formatting failed: no printer for code 8]");
  // A named argument is also a field. Its text is needed apart from the message, so the failure
  // shows up in both places.
  ASSERT_EQ(records[1].fields.size(), 1U);
  EXPECT_EQ(records[1].fields[0].key, "item");
  EXPECT_EQ(records[1].fields[0].text,
            "[formatting failed: no printer for code 8]");
}

TEST(AsyncLoggerTest, RecordsCarryTheCallsPlaceThreadAndTypedFields) {
  auto journal = std::make_shared<RecordJournal>();
  // Set from __LINE__ on the same source line as the logging call. Call and assignment must stay
  // on one line, or the expected number no longer matches the record's.
  std::uint32_t functionLine = 0;
  std::uint32_t macroLine = 0;
  {
    AsyncLogger logger("shop", {journal});
    // clang-format off
    warn(logger, "{user} paid {amount}", "user"_a = "ann", "amount"_a = Money(250), "items"_a = 3, fmt::arg("ok", true)); functionLine = __LINE__;
    TAVIK_ERROR(logger, "{} left", 7); macroLine = __LINE__;
    // clang-format on
    const sinks::ScopedFields scope{{"request", "r-9"}};
    info(logger, "in scope {n}", "n"_a = 1.5);
  }
  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 3U);
  const OwnedRecord& paid = records[0];
  EXPECT_EQ(paid.message, "ann paid 2.50");
  EXPECT_EQ(paid.level, LogLevel::Warn);
  EXPECT_EQ(paid.loggerName, "shop");
  // The id is that of the calling thread, this one, although another thread delivers the record.
  EXPECT_EQ(paid.threadId, sinks::currentThreadId());
  EXPECT_EQ(paid.file, __FILE__);
  EXPECT_EQ(paid.line, functionLine);
  // GoogleTest's TEST macro puts the test's code into a member function called TestBody.
  EXPECT_EQ(paid.function, "TestBody");
  // "items" and "ok" do not occur in the format string and still become fields, in the order of
  // the arguments.
  ASSERT_EQ(paid.keys(),
            (std::vector<std::string>{"user", "amount", "items", "ok"}));
  EXPECT_EQ(paid.fields[0].text, "ann");
  // A user type has no field type of its own, so its formatted text is stored as a string, while
  // int and bool keep their types.
  EXPECT_EQ(paid.fields[1].type, FieldValue::Type::String);
  EXPECT_EQ(paid.fields[1].text, "2.50");
  EXPECT_EQ(paid.fields[2].type, FieldValue::Type::Int);
  EXPECT_EQ(paid.fields[2].integer, 3);
  EXPECT_EQ(paid.fields[3].type, FieldValue::Type::Bool);
  EXPECT_EQ(records[1].line, macroLine);
  EXPECT_EQ(records[1].level, LogLevel::Error);
  // The scope may have ended by the time the record is delivered, so its fields have to be taken
  // at the call. They follow the call's own.
  EXPECT_EQ(records[2].keys(), (std::vector<std::string>{"n", "request"}));
  EXPECT_EQ(records[2].fields[0].real, 1.5);
}

// Records of several threads reach the sink in the order of their call
// times, each thread's own in order, none lost or repeated.
TEST(AsyncLoggerTest, ThreadsRecordsArriveInTheOrderOfTheirCallTimes) {
  auto journal = std::make_shared<RecordJournal>();
  constexpr int kThreads = 4;
  constexpr int kRecords = 5000;
  {
    // 5000 records per thread cannot fit into 4096 bytes, so the callers run into full queues
    // again and again. Block makes them wait, which is why the test may demand every record.
    AsyncLogger logger("order", {journal}, {4096, sinks::Overflow::Block});
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          info(logger, "{} {}", t, i);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), std::size_t{kThreads} * kRecords);
  std::map<int, int> next;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      // Equal times are allowed, as two calls can fall into the same clock tick.
      ASSERT_LE(records[i - 1].time, records[i].time) << "record " << i;
    }
    const std::string& text = records[i].message;
    const int thread = std::stoi(text.substr(0, text.find(' ')));
    const int number = std::stoi(text.substr(text.find(' ') + 1));
    // next[thread] starts at 0. The text "2 17" must come when next[2] is 17, so a lost, repeated
    // or swapped record of a thread fails here at once.
    ASSERT_EQ(number, next[thread]++) << text;
  }
}

TEST(AsyncLoggerTest, FullQueuesDropCountAndAnnounceOrWait) {
  for (const sinks::Overflow overflow :
       {sinks::Overflow::DropNewest, sinks::Overflow::Block}) {
    SCOPED_TRACE(overflow == sinks::Overflow::Block ? "Block" : "DropNewest");
    auto gate = std::make_shared<GateSink>();
    constexpr int kThreads = 3;
    constexpr int kRecords = 400;  // well over what a 4 KiB queue holds
    std::uint64_t dropped = 0;
    {
      AsyncLogger logger("full", {gate}, {4096, overflow});
      info(logger, "first");
      // From here the delivering thread is stuck in the sink with "first", so the queues can only
      // fill up.
      ASSERT_TRUE(gate->waitForEntered(1));
      std::vector<std::thread> threads;
      threads.reserve(kThreads);
      std::atomic<int> finished{0};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, &finished, t] {
          for (int i = 0; i < kRecords; ++i) {
            // The dots alone make 400 * 40 = 16000 bytes per thread, well over the 4096 a queue
            // has.
            info(logger, "{} {} {}", t, i, std::string(40, '.'));
          }
          ++finished;  // and the thread exits, its queue still full
        });
      }
      if (overflow == sinks::Overflow::Block) {
        // No thread can finish while the gate is shut, so a slow machine cannot make this check
        // fail by mistake.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(finished.load(), 0) << "a full queue did not make it wait";
      }
      // Must come before the joins: under Block the threads wait for room, and there is none until
      // the sink moves on.
      gate->openGate();
      for (auto& thread : threads) {
        thread.join();
      }
      logger.flush();
      // Read after the joins, when no further call can add to it.
      dropped = logger.droppedCount();
    }
    const std::vector<OwnedRecord> records = gate->journal.records();
    std::uint64_t announced = 0;
    std::map<int, int> last;
    std::size_t kept = 0;
    for (const OwnedRecord& record : records) {
      // The test itself logs at Info only, so a Warn record is the logger's own notice about
      // dropped records.
      if (record.level == LogLevel::Warn) {
        const std::string prefix = "logger \"full\" dropped ";
        ASSERT_EQ(record.message.rfind(prefix, 0), 0U) << record.message;
        // stoull stops at the first character that is no digit. There may be several notices,
        // hence the sum.
        announced += std::stoull(record.message.substr(prefix.size()));
        continue;
      }
      if (record.message == "first") {
        continue;
      }
      ++kept;
      // For "2 17 ..." stoi stops at the space and gives 2, and substr(2) starts at "17". This
      // relies on thread numbers of one digit.
      const int thread = std::stoi(record.message);
      const int number = std::stoi(record.message.substr(2));
      // Greater, not next in line, since dropped records leave gaps. The -1 lets a thread's first
      // kept number be 0.
      EXPECT_GT(number, last.contains(thread) ? last[thread] : -1);
      last[thread] = number;
    }
    EXPECT_EQ(announced, dropped);
    // Both sides are 1200: "first" was skipped above and is not part of the count.
    EXPECT_EQ(kept + dropped, std::size_t{kThreads} * kRecords);
    if (overflow == sinks::Overflow::DropNewest) {
      EXPECT_GT(dropped, 0U);
    } else {
      EXPECT_EQ(dropped, 0U);
    }
  }
}

TEST(AsyncLoggerTest, FlushWaitsForEveryEarlierRecordAndDestructionDrains) {
  auto gate = std::make_shared<GateSink>();
  auto logger =
      std::make_unique<AsyncLogger>("drain", AsyncLogger::SinkList{gate});
  for (int i = 0; i < 100; ++i) {
    info(*logger, "r{}", i);
  }
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    logger->flush();
    flushed = true;
  });
  // With the first record held in the sink, flush() cannot be finished, and the pause gives a
  // wrong early return time to show.
  ASSERT_TRUE(gate->waitForEntered(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(flushed.load()) << "flush() returned before the sink had all";
  gate->openGate();
  flusher.join();
  EXPECT_EQ(gate->journal.records().size(), 100U);
  for (int i = 0; i < 1000; ++i) {
    info(*logger, "s{}", i);
  }
  logger.reset();  // delivers every queued record before it returns
  // 100 + 1000 records. No flush() follows the second batch, so the destructor alone accounts for
  // it.
  EXPECT_EQ(gate->journal.records().size(), 1100U);
}

TEST(AsyncLoggerTest, ASinksFailureIsReportedOnceAndLaterRecordsFlow) {
  auto failing = std::make_shared<FailingSink>();
  auto journal = std::make_shared<RecordJournal>();
  AsyncLogger logger("fails", {journal, failing});
  info(logger, "fail {}", 1);
  try {
    // The sink throws on the logger's thread, and flush() hands that exception to the thread that
    // calls it.
    logger.flush();
    ADD_FAILURE() << "the failure was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "sink refused fail 1");
  }
  info(logger, "fine");
  logger.flush();  // reported once
  // The journal has "fail 1" as well: one sink's exception does not keep the record from the
  // other.
  EXPECT_EQ(messages(journal->records()),
            (std::vector<std::string>{"fail 1", "fine"}));
}

TEST(AsyncLoggerTest, ARecordLargerThanAQueueKeepsItsPlace) {
  auto journal = std::make_shared<RecordJournal>();
  const std::string big(10000, 'b');
  std::uint64_t dropped = 0;
  for (const sinks::Overflow overflow :
       {sinks::Overflow::Block, sinks::Overflow::DropNewest}) {
    AsyncLogger logger("big", {journal}, {4096, overflow});
    info(logger, "before");
    // 10000 characters do not fit into a queue of 4096 bytes. Under Block the record must still
    // arrive whole between its neighbours, under DropNewest a notice takes its place.
    info(logger, "{}", big);
    info(logger, "after");
    logger.flush();
    dropped += logger.droppedCount();
  }
  // The journal is shared by both rounds: three records from Block, then three from DropNewest.
  EXPECT_EQ(messages(journal->records()),
            (std::vector<std::string>{
                "before", big, "after", "before",
                "logger \"big\" dropped 1 record (queue full)", "after"}));
  EXPECT_EQ(dropped, 1U);
}

// Hands each record on after a millisecond, so that most are still queued
// when the program crashes.
class SlowSink final : public sinks::IRecordSink {
 public:
  explicit SlowSink(std::shared_ptr<sinks::FileSink> fileSink)
      : file(std::move(fileSink)) {}
  using IRecordSink::write;
  void write(const sinks::Record& record) override {
    // 40 records need at least 40 ms to drain, much longer than the loop that queues them.
    std::this_thread::sleep_for(1ms);
    file->write(record);
  }

 private:
  std::shared_ptr<sinks::FileSink> file;
};

TEST(AsyncLoggerTest, ACrashDeliversEveryQueuedCallThenTheCrash) {
  // The death test runs in a process started afresh, so the file's name
  // must not depend on the run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     "tavik-async-logger-crash-test.log";
  // The child runs the test from its start, so it also passes here, before it writes its log.
  std::filesystem::remove(path);
  constexpr int kCalls = 40;
#ifdef _WIN32
  // On Windows abort() ends the process with exit code 3 instead of a signal.
  const ::testing::ExitedWithCode abortStatus(3);
#else
  const ::testing::KilledBySignal abortStatus(SIGABRT);
#endif
  EXPECT_EXIT(
      {
        sinks::FileOptions options;
        options.timestamps = false;
        options.flushLevel = LogLevel::Fatal;
        auto file = std::make_shared<sinks::FileSink>(path, options);
        AsyncLogger logger("crash", {std::make_shared<SlowSink>(file)});
        sinks::installCrashHandler();
        for (int i = 0; i < kCalls; ++i) {
          info(logger, "call {}", i);
        }
        std::abort();
      },
      abortStatus, "");
  std::istringstream in(common::testing::readFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  // 40 calls and the line about the crash. It is an ASSERT because the loop below indexes the
  // lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls) + 1)
      << common::testing::readFile(path);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              "[INFO] call " + std::to_string(i));
  }
  // Only the start of the line is compared, and it must be the last one: the queued calls go out
  // before the crash report.
  EXPECT_EQ(lines.back().rfind("[FATAL] fatal signal SIGABRT", 0), 0U)
      << lines.back();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace format
}  // namespace tavik
