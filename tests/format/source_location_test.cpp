// Built with source locations on, beside tests built without them.
#define TAVIK_LOG_SOURCE 1

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavik/format/log.h"
#include "test_logger.h"

namespace tavik {
inline namespace format {
namespace {

using common::LogLevel;
using testing::Record;
using testing::TestLogger;

// These run at compile time, so a wrong result stops the build. Both slash kinds count as
// separators and the last of either wins, while a path ending in one gives an empty name.
static_assert(detail::baseName("a/b/c.cpp") == "c.cpp");
static_assert(detail::baseName("C:\\src\\d.cpp") == "d.cpp");
static_assert(detail::baseName("mixed\\dir/e.cpp") == "e.cpp");
static_assert(detail::baseName("f.cpp") == "f.cpp");
static_assert(detail::baseName("dir/").empty());

// The prefix a macro adds, with the bare file name: at(7) gives "source_location_test.cpp:7: ".
std::string at(int line) {
  return "source_location_test.cpp:" + std::to_string(line) + ": ";
}

TEST(FormatSourceTest, MacrosPutFileAndLineInFront) {
  TestLogger logger;
  // Holds the line of the macro call just below, so nothing may come between the two.
  const int first = __LINE__ + 1;
  TAVIK_INFO(logger, "user {}", "ann");
  const int second = __LINE__ + 1;
  TAVIK_LOG(logger, LogLevel::Error, "plain");
  const int third = __LINE__ + 1;
  TAVIK_WARN(logger, fmt::runtime("open {"));
  info(logger, "functions take no location {}", 1);

  // Takes the error text from fmt itself for the same unclosed brace, so the expected record
  // doesn't depend on fmt's wording.
  std::string reason;
  try {
    static_cast<void>(fmt::format(fmt::runtime("open {")));
  } catch (const fmt::format_error& error) {
    reason = error.what();
  }
  EXPECT_EQ(
      logger.records,
      (std::vector<Record>{
          {LogLevel::Info, at(first) + "user ann"},
          {LogLevel::Error, at(second) + "plain"},
          {LogLevel::Warn, at(third) + "open { [format error: " + reason + "]"},
          {LogLevel::Info, "functions take no location 1"}}));
}

}  // namespace
}  // namespace format
}  // namespace tavik
