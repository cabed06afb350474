// RecordLogger, ScopedFields and the record's way through an AsyncSink to a
// real file: what reaches each kind of sink, the thread's id, the fields of
// nested scopes, and the time of the call kept through a stalled queue.
#include "tavik/sinks/record_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "record_journal.h"
#include "recording_sink.h"
#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/context.h"
#include "tavik/sinks/file_sink.h"
#include "temp_dir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::RecordingSink;
using common::testing::TempDir;
using tavik::testing::OwnedRecord;
using tavik::testing::RecordJournal;
using Clock = std::chrono::system_clock;

// The calling thread's id as the OS names it, asked directly.
std::uint64_t osThreadId() {
#ifdef _WIN32
  return ::GetCurrentThreadId();
#elif defined(__linux__)
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
#else
  return 0;
#endif
}

TEST(RecordLoggerTest, RecordSinksGetTheRecordAndOtherSinksTheText) {
  auto first = std::make_shared<RecordJournal>();
  auto plain = std::make_shared<RecordingSink>();
  auto last = std::make_shared<RecordJournal>();
  RecordLogger logger("billing", {first, plain, nullptr, last});
  EXPECT_EQ(logger.getLevel(), LogLevel::Info);

  const auto before = Clock::now();
  logger.log(LogLevel::Warn, "disk full");
  const auto after = Clock::now();
  logger.log(LogLevel::Debug, "below the level");

  for (const auto& journal : {first, last}) {
    const std::vector<OwnedRecord> records = journal->records();
    ASSERT_EQ(records.size(), 1U);
    const OwnedRecord& record = records[0];
    EXPECT_EQ(record.level, LogLevel::Warn);
    EXPECT_EQ(record.message, "disk full");
    EXPECT_EQ(record.loggerName, "billing");
    EXPECT_EQ(record.threadId, currentThreadId());
    EXPECT_TRUE(record.time >= before && record.time <= after);
    EXPECT_TRUE(record.file.empty() && record.line == 0);
    EXPECT_TRUE(record.fields.empty());
  }
  ASSERT_EQ(plain->deliveries.size(), 1U);
  EXPECT_EQ(plain->deliveries[0].level, LogLevel::Warn);
  EXPECT_EQ(plain->deliveries[0].text, "disk full");

  // A record of the caller's own keeps what it has and gets what it lacks.
  const Field fields[] = {{"user", "ann"}};
  Record record;
  record.level = LogLevel::Error;
  record.message = "given";
  record.loggerName = "other";
  record.source = {"a.cpp", "f", 7};
  record.fields = fields;
  logger.log(record);
  const OwnedRecord given = first->records().back();
  EXPECT_EQ(given.loggerName, "other");
  EXPECT_EQ(given.file, "a.cpp");
  EXPECT_EQ(given.line, 7U);
  EXPECT_EQ(given.threadId, currentThreadId());
  EXPECT_NE(given.time, Clock::time_point());
  ASSERT_EQ(given.keys(), std::vector<std::string>{"user"});
}

TEST(RecordLoggerTest,
     ASinksExceptionPropagatesAndASinkThatLogsBackIsReported) {
  auto first = std::make_shared<RecordingSink>();
  auto failing = std::make_shared<RecordingSink>();
  auto after = std::make_shared<RecordingSink>();
  failing->failing = true;
  RecordLogger logger("app", {first, failing, after});
  EXPECT_THROW(logger.log(LogLevel::Info, "x"), common::testing::SinkError);
  EXPECT_EQ(first->deliveries.size(), 1U);
  EXPECT_TRUE(after->deliveries.empty());
  failing->failing = false;
  logger.log(LogLevel::Info, "y");  // the lock was released
  EXPECT_EQ(after->deliveries.size(), 1U);

  RecordLogger* self = nullptr;
  auto callback = std::make_shared<common::testing::CallbackSink>(
      [&](LogLevel, std::string_view) { self->log(LogLevel::Info, "again"); });
  RecordLogger reentrant("app", {callback});
  self = &reentrant;
  try {
    reentrant.log(LogLevel::Info, "first");
    ADD_FAILURE() << "a sink that logs back was not reported";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
  }
}

TEST(RecordLoggerTest, TheThreadIdIsTheOsId) {
  if (osThreadId() == 0) {
    GTEST_SKIP() << "no way to ask this OS for a thread's id directly";
  }
  std::uint64_t other = 0;
  std::uint64_t otherAsked = 0;
  std::thread([&] {
    other = currentThreadId();
    otherAsked = osThreadId();
  }).join();
  EXPECT_EQ(currentThreadId(), osThreadId());
  EXPECT_EQ(other, otherAsked);
  EXPECT_NE(other, currentThreadId());
}

TEST(RecordLoggerTest, ScopedFieldsNestAndFollowTheCallsOwn) {
  auto journal = std::make_shared<RecordJournal>();
  RecordLogger logger("app", {journal});
  const Field own[] = {{"attempt", 2}, {"user", "call"}};
  Record record;
  record.message = "m";
  record.fields = own;
  {
    const ScopedFields outer{{"request", std::string("r-17")},
                             {"user", "outer"}};
    {
      const ScopedFields inner{{"step", 3U}, {"ok", true}, {"ratio", 0.5}};
      logger.log(record);
      std::thread([&] { logger.log(LogLevel::Info, "other thread"); }).join();
    }
    logger.log(LogLevel::Info, "inner gone");
  }
  logger.log(LogLevel::Info, "none left");

  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0].keys(),
            (std::vector<std::string>{"attempt", "user", "step", "ok", "ratio",
                                      "request", "user"}));
  const std::vector<tavik::testing::OwnedField>& f = records[0].fields;
  EXPECT_EQ(f[0].type, FieldValue::Type::Int);
  EXPECT_EQ(f[0].integer, 2);
  EXPECT_EQ(f[1].text, "call");
  EXPECT_EQ(f[2].type, FieldValue::Type::UInt);
  EXPECT_EQ(f[2].unsignedInteger, 3U);
  EXPECT_EQ(f[3].type, FieldValue::Type::Bool);
  EXPECT_TRUE(f[3].boolean);
  EXPECT_EQ(f[4].type, FieldValue::Type::Double);
  EXPECT_EQ(f[4].real, 0.5);
  EXPECT_EQ(f[5].text, "r-17");  // copied: the temporary string is gone
  EXPECT_EQ(f[6].text, "outer");
  EXPECT_TRUE(records[1].fields.empty()) << "scopes are per thread";
  EXPECT_EQ(records[2].keys(), (std::vector<std::string>{"request", "user"}));
  EXPECT_TRUE(records[3].fields.empty());
}

TEST(RecordLoggerTest, TheWholeRecordCrossesAnAsyncSink) {
  auto journal = std::make_shared<RecordJournal>();
  auto async = std::make_shared<AsyncSink>(journal);
  RecordLogger logger("svc", {async});
  const std::string big(300, 'b');
  {
    const ScopedFields scope{{"tenant", "acme"}};
    const Field own[] = {{"n", -5},
                         {"u", std::uint64_t{1} << 63U},
                         {"pi", 3.25},
                         {"yes", false},
                         {"text", big}};
    Record record;
    record.level = LogLevel::Error;
    record.message = "through";
    record.source = {"file.cpp", "fn", 42};
    record.fields = own;
    logger.log(record);
  }
  async->flush();
  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 1U);
  const OwnedRecord& r = records[0];
  EXPECT_EQ(r.level, LogLevel::Error);
  EXPECT_EQ(r.message, "through");
  EXPECT_EQ(r.loggerName, "svc");
  EXPECT_EQ(r.file, "file.cpp");
  EXPECT_EQ(r.function, "fn");
  EXPECT_EQ(r.line, 42U);
  EXPECT_EQ(r.threadId, currentThreadId());
  ASSERT_EQ(r.keys(), (std::vector<std::string>{"n", "u", "pi", "yes", "text",
                                                "tenant"}));
  EXPECT_EQ(r.fields[0].integer, -5);
  EXPECT_EQ(r.fields[1].unsignedInteger, std::uint64_t{1} << 63U);
  EXPECT_EQ(r.fields[2].real, 3.25);
  EXPECT_EQ(r.fields[3].type, FieldValue::Type::Bool);
  EXPECT_FALSE(r.fields[3].boolean);
  EXPECT_EQ(r.fields[4].text, big);
  EXPECT_EQ(r.fields[5].text, "acme");
}

// A plain write(level, message) is queued without a Record in between; the
// record that comes out must be the one a Record of that level and message
// would have made, the call's thread and time filled in alike.
TEST(RecordLoggerTest, APlainWriteCrossesAnAsyncSinkAsItsRecordWould) {
  auto journal = std::make_shared<RecordJournal>();
  auto async = std::make_shared<AsyncSink>(journal);
  const std::string text("plain\0text\n", 11);
  std::uint64_t writer = 0;
  const auto before = Clock::now();
  std::thread([&] {
    writer = currentThreadId();
    common::ILogSink& plain = *async;
    plain.write(LogLevel::Warn, text);
    Record record;
    record.level = LogLevel::Warn;
    record.message = text;
    async->write(record);
  }).join();
  const auto after = Clock::now();
  async->flush();

  const std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 2U);
  for (const OwnedRecord& r : records) {
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.message, text);
    EXPECT_EQ(r.threadId, writer);
    EXPECT_GE(r.time, before - std::chrono::milliseconds(1));
    EXPECT_LE(r.time, after + std::chrono::milliseconds(1));
    EXPECT_EQ(r.loggerName, records[1].loggerName);
    EXPECT_TRUE(r.file.empty() && r.function.empty() && r.line == 0);
    EXPECT_TRUE(r.fields.empty());
  }
}

// Holds every record until the gate opens, then hands it to a real file.
class GatedFileSink final : public IRecordSink {
 public:
  explicit GatedFileSink(std::shared_ptr<FileSink> fileSink)
      : file(std::move(fileSink)) {}

  using IRecordSink::write;
  void write(const Record& record) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
    file->write(record);
  }
  void openGate() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }

 private:
  std::shared_ptr<FileSink> file;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

// Every line in the file bears the time of its call, made while the file
// sink was stalled, not the time the queue reached it.
TEST(RecordLoggerTest, TheTimeOfTheCallSurvivesAStalledAsyncSink) {
  TempDir dir;
  const auto path = dir / "app.log";
  auto file = std::make_shared<FileSink>(path);
  auto gate = std::make_shared<GatedFileSink>(file);
  auto async = std::make_shared<AsyncSink>(gate);
  RecordLogger logger("app", {async});
  const auto firstCall = Clock::now();
  for (int i = 0; i < 20; ++i) {
    logger.log(LogLevel::Info, "logged " + std::to_string(i));
    async->write(LogLevel::Info, "written " + std::to_string(i));
  }
  const auto lastCall = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto opened = Clock::now();
  gate->openGate();
  async->flush();
  file->flush();

  UtcTimestamp stamp;
  std::string first(UtcTimestamp::kSize, '?');
  std::string last(UtcTimestamp::kSize, '?');
  std::string gateOpened(UtcTimestamp::kSize, '?');
  stamp.format(firstCall, first.data());
  stamp.format(lastCall, last.data());
  stamp.format(opened, gateOpened.data());
  ASSERT_LT(last, gateOpened);
  std::istringstream lines(readFile(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string time = line.substr(0, UtcTimestamp::kSize);
    EXPECT_GE(time, first) << line;
    EXPECT_LE(time, last) << line;
  }
  EXPECT_EQ(count, 40);
}

}  // namespace
}  // namespace tavik::sinks
