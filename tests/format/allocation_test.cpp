// Shows that a formatted message that fits the inline buffer is logged with
// no heap allocation, by the functions and by the macros.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "allocation_counter.h"
#include "tavik/common/log_sink.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/format/async_logger.h"
#include "tavik/format/log.h"
#include "tavik/sinks/record_logger.h"
#include "tavik/sinks/record_sink.h"

namespace tavik {
inline namespace format {
namespace {

using common::LogLevel;
using common::testing::allocationCount;

// Counts calls and keeps the last size only, so it allocates nothing.
class CountingSink final : public common::ILogSink {
 public:
  void write(LogLevel /*level*/, std::string_view message) override {
    ++calls;
    lastSize = message.size();
  }
  std::size_t calls = 0;
  std::size_t lastSize = 0;
};

TEST(FormatAllocationTest, MessagesThatFitTheBufferDoNotAllocate) {
  auto sink = std::make_shared<CountingSink>();
  common::MultiSinkLogger logger({sink});
  // "n=-42 big=18446744073709551615 x=2.5 s=" is 39 bytes.
  const std::string_view prefix = "n=-42 big=18446744073709551615 x=2.5 s=";
  const std::string text(kInlineBufferSize, 's');

  for (const std::size_t size :
       {prefix.size(), prefix.size() + 1, kInlineBufferSize}) {
    SCOPED_TRACE(size);
    const std::string_view tail(text.data(), size - prefix.size());
    const std::size_t callsBefore = sink->calls;
    const std::size_t before = allocationCount();
    info(logger, "n={} big={} x={} s={}", -42, UINT64_MAX, 2.5, tail);
    TAVIK_WARN(logger, "n={} big={} x={} s={}", -42, UINT64_MAX, 2.5, tail);
    debug(logger, "n={} big={} x={} s={}", -42, UINT64_MAX, 2.5, tail);
    TAVIK_DEBUG(logger, "n={} big={} x={} s={}", -42, UINT64_MAX, 2.5, tail);
    const std::size_t during = allocationCount() - before;

    EXPECT_EQ(during, 0U);
    EXPECT_EQ(sink->calls, callsBefore + 2);
    EXPECT_EQ(sink->lastSize, size);
  }
}

// Does nothing with the records it gets.
class NullRecordSink final : public sinks::IRecordSink {
 public:
  using IRecordSink::write;
  void write(const sinks::Record& /*record*/) override { ++calls; }
  std::size_t calls = 0;
};

TEST(FormatAllocationTest, NamedArgumentsToARecordLoggerDoNotAllocate) {
  using namespace fmt::literals;
  auto sink = std::make_shared<NullRecordSink>();
  sinks::RecordLogger logger("alloc", {sink});
  const std::string user = "ann";
  const std::size_t before = allocationCount();
  info(logger, "{user} {count} {ratio} {ok}", "user"_a = user, "count"_a = 3,
       "ratio"_a = 0.5, "ok"_a = true);
  TAVIK_WARN(logger, "{user} {count}", "user"_a = user, "count"_a = 3,
             "ratio"_a = 0.5, "ok"_a = true);
  EXPECT_EQ(allocationCount() - before, 0U);
  EXPECT_EQ(sink->calls, 2U);
}

// After a thread's first call, which makes its queue, a call to an
// AsyncLogger allocates nothing on the caller's thread: numbers, text and
// named arguments are copied into the queue as they are.
TEST(FormatAllocationTest, AsyncLoggerCallsAllocateNothingAfterTheFirst) {
  using namespace fmt::literals;
  // A queue that stays the size it starts with (a growing one allocates as
  // it grows, until it is as large as its thread needs).
  AsyncLogger logger("alloc", {std::make_shared<NullRecordSink>()},
                     {8192, Overflow::Block});
  info(logger, "first");
  const std::string user = "ann";
  const std::size_t before = allocationCount();
  for (int i = 0; i < 10000; ++i) {
    info(logger, "iteration {}, message {}, double {}", i, user, 2.5);
    TAVIK_WARN(logger, "{user} {count}", "user"_a = user, "count"_a = i);
    logger.log(LogLevel::Info, "plain text");
  }
  EXPECT_EQ(allocationCount() - before, 0U);
}

// Holds the background thread in its first record until opened, so that a
// caller's records stay queued.
class GateSink final : public sinks::IRecordSink {
 public:
  using IRecordSink::write;
  void write(const sinks::Record& /*record*/) override {
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

// 5,000 calls queued behind a sink that takes nothing: a queue that grows
// allocates under them, a preallocated one was allocated whole by the first
// call and allocates nothing after it.
TEST(FormatAllocationTest, APreallocatedQueueNeverAllocatesAfterTheFirstCall) {
  for (const bool preallocate : {true, false}) {
    SCOPED_TRACE(preallocate ? "preallocated" : "growing");
    auto gate = std::make_shared<GateSink>();
    Logger logger(preallocate ? "alloc.whole" : "alloc.growing", {gate},
                  LoggerOptions{true, std::size_t{1} << 20U, Overflow::Block,
                                preallocate});
    std::size_t during = 0;
    // A thread of its own, whose queue is new.
    std::thread([&] {
      info(logger, "first");
      const std::size_t before = allocationCount();
      for (int i = 0; i < 5000; ++i) {
        info(logger, "iteration {}, message {}, double {}", i, "text", 2.5);
      }
      during = allocationCount() - before;
    }).join();
    gate->release();
    logger.flush();
    if (preallocate) {
      EXPECT_EQ(during, 0U);
    } else {
      EXPECT_GT(during, 0U) << "the queue never grew: the test shows nothing";
    }
  }
}

// The counter does watch this path: one byte more goes to the heap.
TEST(FormatAllocationTest, ALongerMessageAllocates) {
  auto sink = std::make_shared<CountingSink>();
  common::MultiSinkLogger logger({sink});
  const std::string text(kInlineBufferSize + 1, 's');
  const std::size_t before = allocationCount();
  info(logger, "{}", text);
  EXPECT_GT(allocationCount() - before, 0U);
  EXPECT_EQ(sink->lastSize, text.size());
}

}  // namespace
}  // namespace format
}  // namespace tavik
