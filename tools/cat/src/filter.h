#ifndef TAVIK_CAT_FILTER_H
#define TAVIK_CAT_FILTER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record.h"

namespace tavik::cat {

// What records to print; every condition given must hold.
struct FilterOptions {
  // At least this level; a record with no level, or one of no known name,
  // is left out.
  std::optional<Level> level;
  // Any of these loggers, or a logger below one ("app.db" takes
  // "app.db.pool" too).
  std::vector<std::string> loggers;
  // Each key with exactly this value: a field, or the record's thread,
  // file, line or function.
  std::vector<std::pair<std::string, std::string>> fields;
  // since <= time < until, in microseconds since the epoch.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  // Each a part of the message (or of the lines that continue it).
  std::vector<std::string> texts;
};

// Tells whether a record passes the filters, comparing decoded values, so
// that `--field path="a b"` finds a value the layout quoted or escaped.
// Keeps scratch space: one per thread.
class Filter {
 public:
  explicit Filter(FilterOptions options) : wanted(std::move(options)) {}

  [[nodiscard]] bool accepts(const Record& record);
  [[nodiscard]] bool empty() const noexcept;

 private:
  bool loggerMatches(const Record& record);
  bool fieldMatches(const Record& record, const std::string& key,
                    const std::string& value);
  bool textMatches(const Record& record, const std::string& text);

  FilterOptions wanted;
  std::string scratch;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_FILTER_H
