#ifndef TAVIK_FORMAT_TESTS_TEST_LOGGER_H
#define TAVIK_FORMAT_TESTS_TEST_LOGGER_H

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"

namespace tavik {
inline namespace format {
namespace testing {

struct Record {
  common::LogLevel level;
  std::string text;

  bool operator==(const Record&) const = default;

  friend void PrintTo(const Record& record, std::ostream* out) {
    *out << common::levelName(record.level) << " \"" << record.text << '"';
  }
};

// A logger that records every log() call and counts getLevel() calls, so a
// test can see whether the front-end asked for the level at all. log()
// records whatever it is given, whatever the level: the front-end alone
// decides what reaches it.
class TestLogger final : public common::ILogger {
 public:
  explicit TestLogger(common::LogLevel minLevel = common::LogLevel::Info)
      : level(minLevel) {}

  void log(common::LogLevel messageLevel, std::string_view message) override {
    records.push_back({messageLevel, std::string(message)});
  }
  void setLevel(common::LogLevel minLevel) override { level = minLevel; }
  [[nodiscard]] common::LogLevel getLevel() const override {
    ++levelQueries;
    return level;
  }

  std::vector<Record> records;
  mutable std::size_t levelQueries = 0;

 private:
  common::LogLevel level;
};

}  // namespace testing
}  // namespace format
}  // namespace tavik

#endif  // TAVIK_FORMAT_TESTS_TEST_LOGGER_H
