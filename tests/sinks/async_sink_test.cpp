#include "tavik/sinks/async_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_sink.h"
#include "recording_sink.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/sinks/file_sink.h"
#include "temp_dir.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using testing::Entry;
using testing::JournalSink;
using testing::SinkError;

const Entry kFlush{LogLevel::Trace, "<flush>"};

Entry notice(std::size_t dropped) {
  return {LogLevel::Warn, "AsyncSink dropped " + std::to_string(dropped) +
                              (dropped == 1 ? " record" : " records") +
                              " (ring full)"};
}

// The inner sink's write() calls that delivered these entries.
std::size_t writesSoFar(const std::vector<Entry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [](const Entry& e) { return !(e == kFlush); }));
}

// A time in which a fault that lets a call return early would show; never
// needed for the test to pass.
void giveAFaultTime() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(AsyncSinkTest, RejectsANullInnerSink) {
  EXPECT_THROW(AsyncSink(nullptr), std::invalid_argument);
}

// Messages of many lengths, some with a NUL or line breaks, at levels that
// include values outside the named ones, through a ring small enough to wrap
// and fill often.
TEST(AsyncSinkTest, FourWritersKeepTheirOrderLevelsAndBytes) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 4000;
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner, AsyncOptions{4096, Overflow::Block});

  const auto expected = [](std::size_t t, std::size_t i) {
    std::string text = std::to_string(t) + ":" + std::to_string(i) + " ";
    text.append(i % 97, static_cast<char>('a' + t));
    if (i % 5 == 0) {
      text += std::string("\0\n\r", 3);
    }
    return Entry{static_cast<LogLevel>(static_cast<int>(i % 8) - 1), text};
  };
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        const Entry entry = expected(t, i);
        sink.write(entry.level, entry.text);
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  sink.flush();

  const std::vector<Entry> entries = inner->entries();
  ASSERT_EQ(entries.size(), kThreads * kPerThread + 1);
  EXPECT_EQ(entries.back(), kFlush);
  std::vector<std::size_t> next(kThreads, 0);
  for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
    const auto t = static_cast<std::size_t>(entries[k].text[0] - '0');
    ASSERT_LT(t, kThreads) << "entry " << k;
    ASSERT_EQ(entries[k], expected(t, next[t])) << "entry " << k;
    ++next[t];
  }
  EXPECT_EQ(sink.droppedCount(), 0U);
}

// The logger calls its sinks in one order under its lock; the AsyncSink's
// inner sink must see exactly the order the logger's other sink saw.
TEST(AsyncSinkTest, BehindALoggerDeliversInTheLoggersOrder) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 3000;
  auto inner = std::make_shared<JournalSink>();
  auto async = std::make_shared<AsyncSink>(inner, AsyncOptions{8192});
  auto reference = std::make_shared<common::testing::RecordingSink>();
  common::MultiSinkLogger logger({async, reference});

  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        logger.log(i % 2 == 0 ? LogLevel::Info : LogLevel::Error,
                   std::to_string(t) + "/" + std::to_string(i));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  async->flush();

  std::vector<Entry> expected;
  for (const common::testing::Delivery& d : reference->deliveries) {
    expected.push_back({d.level, d.text});
  }
  expected.push_back(kFlush);
  EXPECT_EQ(inner->entries(), expected);
}

TEST(AsyncSinkTest, BlockWaitsForRoomAndResumesWithNothingLost) {
  constexpr std::size_t kRecords = 1000;  // far more than 4 KiB holds
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner, AsyncOptions{4096, Overflow::Block});
  inner->closeGate();

  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t i = 0; i < kRecords; ++i) {
      sink.write(LogLevel::Info,
                 "record " + std::to_string(i) + std::string(32, '.'));
      written.fetch_add(1);
    }
  });
  ASSERT_TRUE(inner->waitForEntered(1));
  giveAFaultTime();
  EXPECT_LT(written.load(), kRecords) << "write() did not wait for room";
  inner->openGate();
  writer.join();
  sink.flush();

  const std::vector<Entry> entries = inner->entries();
  ASSERT_EQ(entries.size(), kRecords + 1);
  for (std::size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(entries[i].text,
              "record " + std::to_string(i) + std::string(32, '.'));
  }
  EXPECT_EQ(sink.droppedCount(), 0U);
}

// While the inner sink is held, the first records fill the ring and every
// later one is dropped. One notice, counting them all, comes right where they
// were dropped; a second round is counted afresh, and announced by flush()
// when no record follows it.
TEST(AsyncSinkTest, DropNewestCountsExactlyAndAnnouncesOnceInPlace) {
  constexpr std::size_t kRecords = 200;
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner, AsyncOptions{4096, Overflow::DropNewest});
  std::vector<Entry> expected;
  std::uint64_t droppedBefore = 0;

  for (const std::string round : {"a", "b"}) {
    SCOPED_TRACE("round " + round);
    inner->closeGate();
    sink.write(LogLevel::Info, round);
    expected.push_back({LogLevel::Info, round});
    ASSERT_TRUE(inner->waitForEntered(writesSoFar(expected)));
    for (std::size_t i = 0; i < kRecords; ++i) {
      sink.write(LogLevel::Debug,
                 round + std::to_string(i) + std::string(40, '-'));
    }
    inner->openGate();
    const std::uint64_t dropped = sink.droppedCount() - droppedBefore;
    droppedBefore = sink.droppedCount();
    ASSERT_GT(dropped, 0U);
    ASSERT_LT(dropped, kRecords);
    for (std::size_t i = 0; i < kRecords - dropped; ++i) {
      expected.push_back(
          {LogLevel::Debug, round + std::to_string(i) + std::string(40, '-')});
    }
    // Until they are delivered, the ring may still be too full for more.
    ASSERT_TRUE(inner->waitForLast(expected.back().text));
    expected.push_back(notice(dropped));
    if (round == "a") {
      sink.write(LogLevel::Error, "after");
      expected.push_back({LogLevel::Error, "after"});
    }
    sink.flush();
    expected.push_back(kFlush);
  }
  EXPECT_EQ(inner->entries(), expected);
}

TEST(AsyncSinkTest, RecordLargerThanTheRing) {
  struct Case {
    Overflow overflow;
    std::size_t size;
    bool delivered;
  };
  // 4064 bytes is the longest text a 4 KiB ring takes; Block hands longer
  // ones over from the caller's thread.
  const Case cases[] = {{Overflow::Block, 4064, true},
                        {Overflow::Block, 4065, true},
                        {Overflow::Block, 100000, true},
                        {Overflow::DropNewest, 100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size);
    auto inner = std::make_shared<JournalSink>();
    AsyncSink sink(inner, AsyncOptions{4096, c.overflow});
    std::string big(c.size, 'x');
    big[0] = '<';
    big.back() = '>';

    sink.write(LogLevel::Info, "before");
    sink.write(LogLevel::Error, big);
    sink.write(LogLevel::Info, "after");
    sink.flush();

    std::vector<Entry> expected{{LogLevel::Info, "before"}};
    expected.push_back(c.delivered ? Entry{LogLevel::Error, big} : notice(1));
    expected.push_back({LogLevel::Info, "after"});
    expected.push_back(kFlush);
    EXPECT_EQ(inner->entries(), expected);
    EXPECT_EQ(sink.droppedCount(), c.delivered ? 0U : 1U);
  }
}

TEST(AsyncSinkTest, FlushWaitsForEarlierRecordsThenFlushesTheInnerSink) {
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner);
  inner->closeGate();
  sink.write(LogLevel::Info, "one");
  sink.write(LogLevel::Info, "two");
  ASSERT_TRUE(inner->waitForEntered(1));

  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    sink.flush();
    flushed = true;
  });
  giveAFaultTime();
  EXPECT_FALSE(flushed.load()) << "flush() returned before delivering";
  inner->openGate();
  flusher.join();
  EXPECT_EQ(inner->entries(),
            (std::vector<Entry>{
                {LogLevel::Info, "one"}, {LogLevel::Info, "two"}, kFlush}));
}

TEST(AsyncSinkTest, FlushMakesAFileSinksLinesVisibleToAReader) {
  const common::testing::TempDir dir;
  const auto path = dir / "app.log";
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;  // keep everything else buffered
  AsyncSink sink(std::make_shared<FileSink>(path, options));
  sink.write(LogLevel::Info, "one");
  sink.write(LogLevel::Error, "two");
  sink.flush();
  EXPECT_EQ(common::testing::readFile(path), "[INFO] one\n[ERROR] two\n");
}

TEST(AsyncSinkTest, DestructorDeliversEveryQueuedRecord) {
  constexpr std::size_t kRecords = 100000;
  auto inner = std::make_shared<JournalSink>();
  auto sink =
      std::make_unique<AsyncSink>(inner, AsyncOptions{std::size_t{16} << 20U});
  inner->closeGate();
  sink->write(LogLevel::Info, "first");
  ASSERT_TRUE(inner->waitForEntered(1));
  for (std::size_t i = 0; i < kRecords; ++i) {
    sink->write(LogLevel::Info, std::to_string(i));
  }
  inner->openGate();
  sink.reset();

  const std::vector<Entry> entries = inner->entries();
  ASSERT_EQ(entries.size(), kRecords + 2);
  EXPECT_EQ(entries.front().text, "first");
  for (std::size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(entries[i + 1].text, std::to_string(i));
  }
  EXPECT_EQ(entries.back(), kFlush);
}

// Threads that write once and exit, while another thread keeps filling
// freshly allocated small blocks with 0xFF bytes: a thread's exit must touch
// no memory that the exit itself has already freed (MinGW frees a thread's
// thread_local storage before it runs the destructors of what lives there),
// and every record still arrives.
TEST(AsyncSinkTest, ThreadsThatExitAtOnceLoseNothingAndCorruptNothing) {
  constexpr std::size_t kRounds = 50;
  constexpr std::size_t kThreads = 4;
  auto inner = std::make_shared<JournalSink>();
  {
    AsyncSink sink(inner);
    std::atomic<bool> done{false};
    std::thread churn([&] {
      std::vector<std::unique_ptr<unsigned char[]>> blocks(256);
      for (std::size_t i = 0; !done.load(); ++i) {
        const std::size_t size = 8 + i % 8 * 8;
        auto& block = blocks[i % blocks.size()];
        block = std::make_unique<unsigned char[]>(size);
        std::fill_n(block.get(), size, static_cast<unsigned char>(0xFF));
      }
    });
    for (std::size_t round = 0; round < kRounds; ++round) {
      std::vector<std::thread> writers;
      for (std::size_t t = 0; t < kThreads; ++t) {
        writers.emplace_back([&sink, round, t] {
          sink.write(LogLevel::Info,
                     std::to_string(round) + ":" + std::to_string(t));
        });
      }
      for (std::thread& writer : writers) {
        writer.join();
      }
    }
    done = true;
    churn.join();
  }
  const std::vector<Entry> entries = inner->entries();
  ASSERT_EQ(writesSoFar(entries), kRounds * kThreads);
  std::vector<std::string> texts;
  for (const Entry& entry : entries) {
    if (!(entry == kFlush)) {
      texts.push_back(entry.text);
    }
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

// The first failure comes back as it was thrown, whatever followed it, so
// that a catch of its own type works; the others are counted. It is
// reported once, and the records around the failures still arrive.
TEST(AsyncSinkTest, InnerFailureIsRethrownOnceAndLaterRecordsFlow) {
  for (const std::size_t failures : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << failures << " failures");
    auto inner = std::make_shared<JournalSink>();
    AsyncSink sink(inner);
    // Held, so that no failure can be reported before flush().
    inner->closeGate();
    sink.write(LogLevel::Info, "ok 1");
    for (std::size_t i = 0; i < failures; ++i) {
      sink.write(LogLevel::Info, "fail " + std::to_string(i));
    }
    sink.write(LogLevel::Info, "ok 2");
    inner->openGate();

    try {
      sink.flush();
      ADD_FAILURE() << "flush() did not report the failure";
    } catch (const SinkError& e) {
      EXPECT_STREQ(e.what(), "refused fail 0");
    }
    EXPECT_EQ(sink.failureCount(), failures);
    EXPECT_NO_THROW(sink.flush());
    sink.write(LogLevel::Info, "ok 3");
    EXPECT_NO_THROW(sink.flush());
    EXPECT_EQ(inner->entries(), (std::vector<Entry>{{LogLevel::Info, "ok 1"},
                                                    {LogLevel::Info, "ok 2"},
                                                    kFlush,
                                                    kFlush,
                                                    {LogLevel::Info, "ok 3"},
                                                    kFlush}));
  }
}

TEST(AsyncSinkTest, WriteThatReportsAFailureHasQueuedItsRecord) {
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner);
  inner->closeGate();  // so that neither of these two writes can report it
  sink.write(LogLevel::Info, "fail");
  sink.write(LogLevel::Info, "marker");
  inner->openGate();
  // Once "marker" is delivered, the failure before it has been recorded.
  ASSERT_TRUE(inner->waitForLast("marker"));
  EXPECT_THROW(sink.write(LogLevel::Info, "after"), SinkError);
  EXPECT_NO_THROW(sink.flush());
  EXPECT_EQ(inner->entries(), (std::vector<Entry>{{LogLevel::Info, "marker"},
                                                  {LogLevel::Info, "after"},
                                                  kFlush}));
}

// A failure waits for a caller: a write from inside the inner sink does not
// throw it back into the inner sink, which would lose it among its own.
TEST(AsyncSinkTest, FailureIsNotReportedIntoTheInnerSink) {
  auto inner = std::make_shared<JournalSink>();
  AsyncSink sink(inner);
  inner->onWrite = [&](LogLevel /*level*/, std::string_view message) {
    if (message == "go") {
      sink.write(LogLevel::Info, "echo");
    }
  };
  inner->closeGate();
  sink.write(LogLevel::Info, "fail");
  sink.write(LogLevel::Info, "go");
  inner->openGate();
  ASSERT_TRUE(inner->waitForLast("echo"));
  EXPECT_THROW(sink.flush(), SinkError);
  EXPECT_EQ(inner->entries(),
            (std::vector<Entry>{
                {LogLevel::Info, "go"}, {LogLevel::Info, "echo"}, kFlush}));
}

// From inside the inner sink -- on the background thread, or on the caller's
// thread that hands over an oversized record -- write() queues the record
// in that thread's ring when there is room and drops it otherwise, and
// flush() does nothing; neither waits for itself.
TEST(AsyncSinkTest, WriteAndFlushFromInsideTheInnerSinkDoNotDeadlock) {
  for (const std::size_t triggerSize : {2, 10000}) {
    SCOPED_TRACE(::testing::Message()
                 << "trigger of " << triggerSize << " bytes");
    auto inner = std::make_shared<JournalSink>();
    AsyncSink sink(inner, AsyncOptions{4096, Overflow::Block});
    const std::string big(1500, 'b');  // about 1.6 KiB in the ring
    inner->onWrite = [&](LogLevel /*level*/, std::string_view message) {
      if (message.substr(0, 2) == "go") {
        sink.write(LogLevel::Warn, "echo");
        sink.flush();
        sink.write(LogLevel::Warn, big);  // fits behind "echo"
        sink.write(LogLevel::Warn, big);  // fits too
        sink.write(LogLevel::Warn, big);  // does not
      }
    };
    const std::string trigger = "go" + std::string(triggerSize - 2, '.');
    sink.write(LogLevel::Info, trigger);
    // The drop is announced by the flush() below once the inner sink's own
    // writes are done, the last of them being the big record that fitted.
    ASSERT_TRUE(inner->waitForLast(big));
    sink.flush();

    const std::vector<Entry> expected{{LogLevel::Info, trigger},
                                      {LogLevel::Warn, "echo"},
                                      {LogLevel::Warn, big},
                                      {LogLevel::Warn, big},
                                      notice(1),
                                      kFlush};
    EXPECT_EQ(inner->entries(), expected);
    EXPECT_EQ(sink.droppedCount(), 1U);
  }
}

}  // namespace
}  // namespace tavik::sinks
