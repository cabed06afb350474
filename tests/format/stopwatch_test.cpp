// tavik::Stopwatch: elapsed() and reset(), its text with {} and a spec, and
// that a logging call reads it at the call, also when an asynchronous
// logger formats the message later.
#include "tavik/format/stopwatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tavik/backend/clock.h"
#include "tavik/format/log.h"
#include "tavik/logger/logger.h"
#include "tavik/record/sink.h"
#include "tavik/testing.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using namespace fmt::literals;

constexpr auto kPatience = 120s;

double seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration<double>(span).count();
}

// Runs until the stopwatch shows at least `span`: a wait on the clock it
// reads, not a sleep.
void runFor(const Stopwatch& watch, std::chrono::nanoseconds span) {
  while (watch.elapsed() < span) {
    std::this_thread::yield();
  }
}

// The number at the end of a text, as strtod reads it.
double numberAtEnd(const std::string& text) {
  const std::size_t start = text.find_last_of(' ');
  return std::strtod(
      text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

TEST(StopwatchTest, ElapsedGrowsFromTheStartAndResetStartsAgain) {
  const Stopwatch watch;
  runFor(watch, 2ms);
  Stopwatch restarted = watch;  // the same start
  restarted.reset();
  const auto sinceReset = restarted.elapsed();
  const auto sinceStart = watch.elapsed();  // read later, from earlier
  EXPECT_GE(sinceReset, 0ns);
  EXPECT_GE(sinceStart, 2ms);
  EXPECT_LT(sinceReset, sinceStart);

  // ticksOf() and spanOf() are each other's inverse, to a nanosecond's
  // rounding on either side.
  for (const std::chrono::nanoseconds span :
       {std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(1s),
        std::chrono::nanoseconds(3600s)}) {
    const auto back = backend::spanOf(backend::ticksOf(span));
    EXPECT_LE(std::chrono::abs(back - span), 2ns + span / 1'000'000'000)
        << span.count();
  }
}

TEST(StopwatchTest, FormatsAsSecondsWithTheSpecOfADouble) {
  const Stopwatch watch;
  runFor(watch, 1ms);
  struct Case {
    const char* format;
    double rounding;    // half the last digit the format shows
    std::size_t width;  // 0: any
  };
  const Case cases[] = {{"{}", 0.0, 0},
                        {"{:.3f}", 0.0005, 5},
                        {"{:.6f}", 0.0000005, 8},
                        {"{:>12.3f}", 0.0005, 12}};
  for (const Case& c : cases) {
    const double before = seconds(watch.elapsed());
    const std::string text = fmt::format(fmt::runtime(c.format), watch);
    const double after = seconds(watch.elapsed());
    const double shown = numberAtEnd(text);
    EXPECT_GE(shown, before - c.rounding) << c.format << ": " << text;
    EXPECT_LE(shown, after + c.rounding) << c.format << ": " << text;
    if (c.width != 0) {
      EXPECT_EQ(text.size(), c.width) << c.format << ": " << text;
    }
  }
}

// What a record's message shows of the stopwatch, and its field.
struct Shown {
  double message;
  double field;
};

Shown shownIn(const CapturedRecord& record) {
  const CapturedValue* field = record.field("took");
  return {numberAtEnd(record.message),
          field != nullptr && std::holds_alternative<double>(*field)
              ? std::get<double>(*field)
              : -1.0};
}

TEST(StopwatchTest, ACallReadsItOnceForTheMessageAndTheField) {
  for (const bool async : {false, true}) {
    auto capture = std::make_shared<CaptureSink>();
    LoggerOptions options;
    options.async = async;
    Logger logger("timed", {capture}, options);
    const Stopwatch watch;
    runFor(watch, 1ms);
    const double before = seconds(watch.elapsed());
    tavik::info(logger, "static {took}", "took"_a = watch);
    tavik::info(logger, "run time {took}", fmt::arg("took", watch));
    const double after = seconds(watch.elapsed());
    logger.flush();
    const std::vector<CapturedRecord> records = capture->records();
    ASSERT_EQ(records.size(), 2U) << "async " << async;
    for (const CapturedRecord& record : records) {
      const Shown shown = shownIn(record);
      EXPECT_EQ(shown.message, shown.field) << record;
      EXPECT_GE(shown.message, before) << record;
      EXPECT_LE(shown.message, after) << record;
    }
  }
}

// Holds the first run of records until it is opened: the background thread
// waits in it, and formats nothing after, until then.
class GateSink final : public Sink {
 public:
  void open() {
    const std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
  }
  bool waitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return entered; });
  }

 protected:
  void consume(Records /*records*/) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool opened = false;
};

// Formatted with the thread that formats it, to tell a call queued from
// one formatted on the caller's thread.
struct FormattingThread {};

}  // namespace

template <>
struct format_later<FormattingThread> : std::true_type {};

}  // namespace tavik

template <>
struct fmt::formatter<tavik::FormattingThread>
    : fmt::formatter<fmt::string_view> {
  static inline std::thread::id caller;
  template <typename Context>
  auto format(const tavik::FormattingThread& /*unused*/,
              Context& context) const {
    return fmt::formatter<fmt::string_view>::format(
        std::this_thread::get_id() == caller ? "caller" : "elsewhere", context);
  }
};

namespace tavik {
namespace {

TEST(StopwatchTest, AnAsynchronousCallShowsTheTimeOfTheCallNotOfItsFormatting) {
  fmt::formatter<FormattingThread>::caller = std::this_thread::get_id();
  auto gate = std::make_shared<GateSink>();
  auto capture = std::make_shared<CaptureSink>();
  LoggerOptions options;
  options.async = true;
  Logger logger("gated", {gate, capture}, options);
  tavik::info(logger, "first");
  ASSERT_TRUE(gate->waitUntilEntered());

  const Stopwatch watch;
  runFor(watch, 1ms);
  const double before = seconds(watch.elapsed());
  tavik::info(logger, "{} took {:.9f}", FormattingThread{}, watch);
  tavik::info(logger, "{} took {}", FormattingThread{}, "took"_a = watch);
  const double after = seconds(watch.elapsed());
  // Formatted now, the calls would show at least this.
  runFor(watch, std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(after)) +
                    5ms);
  gate->open();
  ASSERT_TRUE(capture->waitFor(3, kPatience));

  const std::vector<CapturedRecord> records = capture->records();
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::string& message = records[i].message;
    EXPECT_EQ(message.substr(0, message.find(' ')), "elsewhere") << message;
    const double shown = numberAtEnd(message);
    EXPECT_GE(shown, before - 0.5e-9) << message;
    EXPECT_LE(shown, after + 0.5e-9) << message;
  }
  EXPECT_EQ(shownIn(records[2]).field, shownIn(records[2]).message);
}

}  // namespace
}  // namespace tavik
