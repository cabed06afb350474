// Shows that records, with up to 16 fields of their own and their scopes',
// reach the file sinks in every layout, and an AsyncSink, with no heap
// allocation once the sinks are set up.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/context.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_logger.h"
#include "temp_dir.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::allocationCount;
using common::testing::TempDir;

TEST(RecordAllocationTest, RecordsWithSixteenFieldsAllocateNothing) {
  TempDir dir;
  std::vector<std::shared_ptr<common::ILogSink>> sinks;
  for (const Layout& layout :
       {Layout::text(), Layout::json(),
        Layout::pattern("{time:local} {level} {logger} {thread} {file}:{line} "
                        "{function} {message} {fields}")}) {
    FileOptions options;
    options.layout = layout;
    options.bufferBytes = 4096;  // many buffer fills
    sinks.push_back(std::make_shared<FileSink>(
        dir / ("app" + std::to_string(sinks.size()) + ".log"), options));
  }
  FileOptions json;
  json.layout = Layout::json();
  // A queue that stays the size it starts with (a growing one allocates as
  // it grows, until it is as large as its thread needs).
  sinks.push_back(std::make_shared<AsyncSink>(
      std::make_shared<FileSink>(dir / "async.log", json),
      AsyncOptions{8192, Overflow::Block}));

  const std::string message(400, 'm');
  const std::string text = "with \"quotes\", \\, a\nnewline and \xff";
  const Field own[] = {{"a", 1},    {"b", -2},   {"c", 3U},  {"d", 4.5},
                       {"e", true}, {"f", text}, {"g", "x"}, {"h", message}};
  const ScopedFields outer{{"i", 9}, {"j", "scope"}, {"k", 1.25}, {"l", false}};
  const ScopedFields inner{{"m", 13}, {"n", text}, {"o", 15U}, {"a", "again"}};
  for (const auto& sink : sinks) {
    RecordLogger logger("alloc", {sink});
    Record record;
    record.message = message;
    record.source = {__FILE__, "TestBody", __LINE__};
    record.fields = own;
    logger.log(record);  // first use of this thread's caches
    const std::size_t before = allocationCount();
    for (int i = 0; i < 2000; ++i) {
      record.level = i % 100 == 0 ? LogLevel::Warn : LogLevel::Info;
      logger.log(record);
      logger.log(LogLevel::Info, text);
    }
    EXPECT_EQ(allocationCount() - before, 0U);
  }
}

}  // namespace
}  // namespace tavik::sinks
