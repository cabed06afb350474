// The front-end with a RecordLogger: the record a call makes, with the
// source location of the call, the thread, and a field for each named
// argument.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record_journal.h"
#include "tavik/format/async_logger.h"
#include "tavik/format/log.h"
#include "tavik/sinks/context.h"
#include "tavik/sinks/record_logger.h"

namespace tavik {
inline namespace format {
namespace {

// Has no formatting of its own in fmt, so logging one depends on the specialization below.
struct Point {
  int x;
  int y;
};

}  // namespace
}  // namespace format
}  // namespace tavik

// An explicit specialization must sit in a namespace that encloses fmt's template, so tavik is
// closed here and reopened after it. It also has to come before the first call that formats a
// Point. The base supplies parse(), and format() writes straight to the output: Point{1, 2} gives
// "(1, 2)".
template <>
struct fmt::formatter<tavik::format::Point> : fmt::formatter<std::string_view> {
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  auto format(const tavik::format::Point& point,
              fmt::format_context& context) const {
    return fmt::format_to(context.out(), "({}, {})", point.x, point.y);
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

// Members are initialized in the order they are declared, and the logger's sink list copies the
// journal pointer, so the journal has to stay first.
struct Fixture {
  std::shared_ptr<RecordJournal> journal = std::make_shared<RecordJournal>();
  std::shared_ptr<sinks::RecordLogger> logger =
      std::make_shared<sinks::RecordLogger>(
          "front", sinks::RecordLogger::SinkList{journal});

  // Needs at least one record, since back() on an empty vector is undefined. The caller gets its
  // own copy.
  [[nodiscard]] OwnedRecord last() const { return journal->records().back(); }
};

TEST(FormatRecordTest, FunctionsAndMacrosGiveTheSourceLocationOfTheCall) {
  Fixture f;
  sinks::RecordLogger& logger = *f.logger;
  struct Call {
    std::uint32_t line;
    const char* what;
  };
  std::vector<Call> calls;
  // clang-format off
  info(logger, "function {}", 1); calls.push_back({__LINE__, "function"});
  warn(f.logger, "shared_ptr {}", 2); calls.push_back({__LINE__, "shared_ptr"});
  log(f.logger.get(), LogLevel::Error, "pointer"); calls.push_back({__LINE__, "pointer"});
  TAVIK_INFO(logger, "macro {}", 3); calls.push_back({__LINE__, "macro"});
  TAVIK_LOG(f.logger, LogLevel::Fatal, "log macro"); calls.push_back({__LINE__, "log macro"});
  // clang-format on
  const std::vector<OwnedRecord> records = f.journal->records();
  // An assertion that ends the test, because the loop below indexes records by the size of calls.
  ASSERT_EQ(records.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].what);
    EXPECT_EQ(records[i].file, __FILE__);
    EXPECT_EQ(records[i].line, calls[i].line);
    // The TEST macro puts this code in a member function called TestBody, and the record holds
    // that name without its class.
    EXPECT_EQ(records[i].function, "TestBody");
    EXPECT_EQ(records[i].loggerName, "front");
    EXPECT_EQ(records[i].threadId, sinks::currentThreadId());
  }
  EXPECT_EQ(records[0].message, "function 1");
  EXPECT_EQ(records[1].level, LogLevel::Warn);
  EXPECT_EQ(records[2].level, LogLevel::Error);
  EXPECT_EQ(records[4].level, LogLevel::Fatal);
}

// Whatever the caller holds a tavik::Logger by, an ILogger& or a pointer or
// smart pointer to one, the record keeps the call's source and fields; so
// does an asynchronous one, whose background thread formats the call.
TEST(FormatRecordTest, ThroughILoggerTheRecordKeepsItsSourceAndFields) {
  // All three loggers write to this one journal, so their records end up in a single list and are
  // told apart by logger name.
  auto journal = std::make_shared<RecordJournal>();
  sinks::RecordLogger synchronous("sync", {journal});
  AsyncLogger asynchronous("async", {journal});
  std::shared_ptr<common::ILogger> shared =
      std::make_shared<sinks::RecordLogger>(
          "shared", sinks::RecordLogger::SinkList{journal});
  common::ILogger& sync = synchronous;
  common::ILogger& async = asynchronous;
  std::uint32_t line = 0;
  // clang-format off
  info(sync, "{user}", "user"_a = "ann"); line = __LINE__;
  TAVIK_INFO(async, "{user}", "user"_a = "bob");
  info(shared, "{user}", "user"_a = "cy");
  // clang-format on
  asynchronous.flush();
  // Read only after the flush, as bob's record could otherwise still be waiting for the background
  // thread.
  std::vector<OwnedRecord> records = journal->records();
  ASSERT_EQ(records.size(), 3U);
  // The background thread may deliver bob's record before or after cy's. Sorting by message gives
  // ann, bob, cy, the order of the expected table.
  std::sort(records.begin(), records.end(),
            [](const OwnedRecord& a, const OwnedRecord& b) {
              return a.message < b.message;
            });
  const struct {
    const char* user;
    const char* logger;
    std::uint32_t line;
  } expected[] = {{"ann", "sync", line},
                  {"bob", "async", line + 1},
                  {"cy", "shared", line + 2}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].logger);
    EXPECT_EQ(records[i].message, expected[i].user);
    EXPECT_EQ(records[i].loggerName, expected[i].logger);
    EXPECT_EQ(records[i].file, __FILE__);
    EXPECT_EQ(records[i].line, expected[i].line);
    // Has to stop the test on a mismatch, since the next line reads fields[0].
    ASSERT_EQ(records[i].keys(), std::vector<std::string>{"user"});
    EXPECT_EQ(records[i].fields[0].text, expected[i].user);
  }
}

TEST(FormatRecordTest, NamedArgumentsBecomeTypedFields) {
  Fixture f;
  const std::string user = "ann";
  const std::string_view path = "/cart";
  const char* agent = "curl";
  // The last four arguments have no placeholder in the format string, yet they still become
  // fields. The string arguments come as a std::string, a std::string_view and a const char*, to
  // cover each kind.
  info(*f.logger,
       "{user} paid {amount} for {count} items in {ms} ms ({ok}) at {where}",
       "user"_a = user, "amount"_a = 12.5, "count"_a = 3, "ms"_a = 7U,
       "ok"_a = true, "where"_a = Point{1, 2}, fmt::arg("path", path),
       fmt::arg("agent", agent), "grade"_a = 'A', "unused"_a = -4);
  const OwnedRecord record = f.last();
  EXPECT_EQ(record.message,
            "ann paid 12.5 for 3 items in 7 ms (true) at (1, 2)");
  // Keys follow the order of the arguments, used or not. The checks below index fields 0 to 9 by
  // that order, so a new argument in the middle shifts them.
  ASSERT_EQ(record.keys(), (std::vector<std::string>{
                               "user", "amount", "count", "ms", "ok", "where",
                               "path", "agent", "grade", "unused"}));
  const auto& fields = record.fields;
  EXPECT_EQ(fields[0].type, FieldValue::Type::String);
  EXPECT_EQ(fields[0].text, "ann");
  EXPECT_EQ(fields[1].type, FieldValue::Type::Double);
  // 12.5 has an exact binary form, so comparing with plain equality is sound.
  EXPECT_EQ(fields[1].real, 12.5);
  EXPECT_EQ(fields[2].type, FieldValue::Type::Int);
  EXPECT_EQ(fields[2].integer, 3);
  EXPECT_EQ(fields[3].type, FieldValue::Type::UInt);
  EXPECT_EQ(fields[3].unsignedInteger, 7U);
  EXPECT_EQ(fields[4].type, FieldValue::Type::Bool);
  EXPECT_TRUE(fields[4].boolean);
  EXPECT_EQ(fields[5].type, FieldValue::Type::String);
  // A Point has no field type to match, so its field holds the text its formatter makes.
  EXPECT_EQ(fields[5].text, "(1, 2)");
  EXPECT_EQ(fields[6].text, "/cart");
  EXPECT_EQ(fields[7].text, "curl");
  EXPECT_EQ(fields[8].type, FieldValue::Type::String);
  // A char is kept as one-character text, not as its integer code.
  EXPECT_EQ(fields[8].text, "A");
  EXPECT_EQ(fields[9].integer, -4);
}

TEST(FormatRecordTest, ScopesFollowTheNamedArgumentsAndLevelsStillGate) {
  Fixture f;
  // Must outlive the calls below, as its field is added to records made while it is in scope.
  const sinks::ScopedFields scope{{"request", "r-1"}};
  debug(*f.logger, "below {x}", "x"_a = 1);
  TAVIK_DEBUG(f.logger, "below too");
  info(*f.logger, "kept {x}", "x"_a = 2);
  const std::vector<OwnedRecord> records = f.journal->records();
  // The two debug calls, one function and one macro, leave nothing behind, so the single record is
  // the info call with x = 2.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].keys(), (std::vector<std::string>{"x", "request"}));
}

TEST(FormatRecordTest, ARuntimeFormatErrorStillMakesARecord) {
  Fixture f;
  // fmt::runtime puts off the format check until the call runs. The first {} takes the 1 and the
  // second has no argument left, so formatting fails there.
  info(*f.logger, fmt::runtime("{} and {}"), "user"_a = 1);
  const OwnedRecord record = f.last();
  // rfind with position 0 can match only at the start, so this tests a prefix: the raw format
  // string, then the error marker. The wording of fmt's error is left open.
  EXPECT_EQ(record.message.rfind("{} and {} [format error: ", 0), 0U)
      << record.message;
  EXPECT_EQ(record.keys(), std::vector<std::string>{"user"});
  // The info call is five lines above this one, so the offset changes with any line added or
  // removed between them.
  EXPECT_EQ(record.line, static_cast<std::uint32_t>(__LINE__ - 5));
}

}  // namespace
}  // namespace format
}  // namespace tavik
