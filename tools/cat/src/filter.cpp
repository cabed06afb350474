/*
 * Decides whether a record is printed by testing it against the options, cheapest first: level and
 * time are plain comparisons, while loggers, fields and texts go through decoding. The first
 * failed condition ends the test. One logger match is enough, but every field and every text must
 * match. The helpers share `scratch`, so each decoded view is compared before the next decode.
 */
#include "filter.h"

#include <algorithm>

#include "text.h"

namespace tavik::cat {

bool Filter::empty() const noexcept {
  return !wanted.level && wanted.loggers.empty() && wanted.fields.empty() &&
         !wanted.since && !wanted.until && wanted.texts.empty();
}

bool Filter::loggerMatches(const Record& record) {
  if (wanted.loggers.empty()) {
    return true;
  }
  const std::string_view name = decoded(record.logger, scratch);
  return std::any_of(
      wanted.loggers.begin(), wanted.loggers.end(),
      [name](const std::string& logger) {
        // The character after the match must be a dot: "app.db" takes "app.db.pool" but not
        // "app.dbx". It is read only when the name is longer than the filter's.
        return name.size() >= logger.size() &&
               name.compare(0, logger.size(), logger) == 0 &&
               (name.size() == logger.size() || name[logger.size()] == '.');
      });
}

bool Filter::fieldMatches(const Record& record, const std::string& key,
                          const std::string& value) {
  const Value* member = nullptr;
  if (key == "thread") {
    member = &record.thread;
  } else if (key == "file") {
    member = &record.file;
  } else if (key == "line") {
    member = &record.line;
  } else if (key == "function") {
    member = &record.function;
  }
  // These four keys are looked up in the record's own members alone; an absent one fails without a
  // search of record.fields.
  if (member != nullptr) {
    return member->present && decoded(*member, scratch) == value;
  }
  for (const Field& field : record.fields) {
    if (decoded(field.key, field.keyEncoding, scratch) == key) {
      // Of fields with one key the layouts write the first; so it decides.
      return decoded(field.value, scratch) == value;
    }
  }
  return false;
}

bool Filter::textMatches(const Record& record, const std::string& text) {
  if (!record.onlyMore &&
      decoded(record.message, scratch).find(text) != std::string_view::npos) {
    return true;
  }
  return record.more.find(text) != std::string_view::npos;
}

bool Filter::accepts(const Record& record) {
  if (wanted.level &&
      (record.level < Level::Trace || record.level < *wanted.level)) {
    return false;
  }
  // With since 100 and until 200, times 100 to 199 pass, so a range that starts at 200 shares no
  // record with this one.
  if ((wanted.since && record.time < *wanted.since) ||
      (wanted.until && record.time >= *wanted.until)) {
    return false;
  }
  if (!loggerMatches(record)) {
    return false;
  }
  for (const auto& field : wanted.fields) {
    if (!fieldMatches(record, field.first, field.second)) {
      return false;
    }
  }
  return std::all_of(
      wanted.texts.begin(), wanted.texts.end(),
      [&](const std::string& text) { return textMatches(record, text); });
}

}  // namespace tavik::cat
