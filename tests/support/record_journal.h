#ifndef TAVIK_TESTS_RECORD_JOURNAL_H
#define TAVIK_TESTS_RECORD_JOURNAL_H

// A record sink for tests that keeps a copy of every record it gets, every
// text and field included, for the test to look at after the views are gone.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tavik/record/record.h"
#include "tavik/record/sink.h"

namespace tavik::testing {

struct OwnedField {
  std::string key;
  FieldValue::Type type = FieldValue::Type::String;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double real = 0;
  std::string text;
};

struct OwnedRecord {
  common::LogLevel level = common::LogLevel::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::string file;
  std::string function;
  std::uint32_t line = 0;
  std::uint64_t threadId = 0;
  std::string loggerName;
  std::vector<OwnedField> fields;

  explicit OwnedRecord(const Record& record)
      : level(record.level),
        time(record.time),
        message(record.message),
        file(record.source.file),
        function(record.source.function),
        line(record.source.line),
        threadId(record.threadId),
        loggerName(record.loggerName) {
    for (const Field& field : record.fields) {
      OwnedField copy;
      copy.key = std::string(field.key);
      copy.type = field.value.type();
      copy.boolean = field.value.asBool();
      copy.integer = field.value.asInt();
      copy.unsignedInteger = field.value.asUInt();
      copy.real = field.value.asDouble();
      if (copy.type == FieldValue::Type::String) {
        copy.text = std::string(field.value.asString());
      }
      fields.push_back(copy);
    }
  }

  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> names;
    for (const OwnedField& field : fields) {
      names.push_back(field.key);
    }
    return names;
  }
};

class RecordJournal final : public Sink {
 public:
  RecordJournal() = default;

  [[nodiscard]] std::vector<OwnedRecord> records() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return kept;
  }

 protected:
  void consume(Records records) override {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const Record& record : records) {
      kept.emplace_back(record);
    }
  }

 private:
  mutable std::mutex mutex;
  std::vector<OwnedRecord> kept;
};

}  // namespace tavik::testing

#endif  // TAVIK_TESTS_RECORD_JOURNAL_H
