/*
 * Copies records out of a logger's call into storage the sink owns, and prints those copies for
 * failed expectations. consume() passes each record it is given through copyOf(), appends it to
 * `kept` and then wakes the threads in waitFor(). Readers take the same mutex and return values,
 * not references, so a test can look while loggers still write.
 */
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/testing.h"

namespace tavik {

namespace {

CapturedValue copyOf(const FieldValue& value) {
  switch (value.type()) {
    case FieldValue::Type::Bool:
      return value.asBool();
    case FieldValue::Type::Int:
      return value.asInt();
    case FieldValue::Type::UInt:
      return value.asUInt();
    case FieldValue::Type::Double:
      return value.asDouble();
    case FieldValue::Type::String:
      break;
  }
  // Made a std::string here so that the variant owns the characters and holds its text
  // alternative.
  return std::string(value.asString());
}

CapturedRecord copyOf(const Record& record) {
  CapturedRecord copy;
  copy.level = record.level;
  copy.time = record.time;
  copy.message = std::string(record.message);
  copy.source = {std::string(record.source.file),
                 std::string(record.source.function), record.source.line};
  copy.threadId = record.threadId;
  copy.logger = std::string(record.loggerName);
  copy.fields.reserve(record.fields.size());
  for (const Field& field : record.fields) {
    copy.fields.push_back({std::string(field.key), copyOf(field.value)});
  }
  return copy;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CapturedField& field) {
  out << field.key << '=';
  std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        // Quoting keeps text apart from other types in the output: the string "true" prints as
        // k="true", the bool as k=true.
        if constexpr (std::is_same_v<V, std::string>) {
          out << std::quoted(value);
        } else if constexpr (std::is_same_v<V, bool>) {
          out << (value ? "true" : "false");
        } else {
          out << value;
        }
      },
      field.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CapturedRecord& record) {
  out << levelName(record.level) << ' ' << record.logger << ' '
      << std::quoted(record.message);
  if (!record.fields.empty()) {
    // The first field opens the brace and later ones follow a comma, as in ` {user="ann", n=3}`; a
    // record without fields prints no braces.
    const char* separator = " {";
    for (const CapturedField& field : record.fields) {
      out << separator << field;
      separator = ", ";
    }
    out << '}';
  }
  return out;
}

CaptureSink::~CaptureSink() = default;

std::vector<CapturedRecord> CaptureSink::records() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return kept;
}

std::vector<std::string> CaptureSink::messages() const {
  const std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const CapturedRecord& record : kept) {
    texts.push_back(record.message);
  }
  return texts;
}

std::size_t CaptureSink::size() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return kept.size();
}

bool CaptureSink::contains(std::string_view text) const {
  const std::lock_guard<std::mutex> lock(mutex);
  return std::any_of(kept.begin(), kept.end(),
                     [&](const CapturedRecord& record) {
                       // An empty `text` is found in any message, so the result is then whether
                       // anything is kept.
                       return record.message.find(text) != std::string::npos;
                     });
}

void CaptureSink::clear() {
  const std::lock_guard<std::mutex> lock(mutex);
  // Waiters need no wake-up, since fewer records cannot satisfy them.
  kept.clear();
}

bool CaptureSink::waitFor(
    std::size_t count, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex);
  const auto enough = [&] { return kept.size() >= count; };
  // max() means no deadline. A plain wait avoids arithmetic on that value, which could overflow
  // inside wait_until(), and it returns only once `enough` holds.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    arrived.wait(lock, enough);
    return true;
  }
  return arrived.wait_until(lock, deadline, enough);
}

void CaptureSink::consume(Records records) {
  // Held for the whole batch, so readers see all of it or none, unless a copy throws: if the third
  // of five fails, the first two stay.
  std::unique_lock<std::mutex> lock(mutex);
  try {
    eachRecord(records, [this](const Record& record) {
      kept.push_back(copyOf(record));
    });
  } catch (...) {
    // The records copied before the one that failed are kept, and seen.
    lock.unlock();
    arrived.notify_all();
    throw;
  }
  lock.unlock();
  // Waiters may want different counts, so all are woken to check their own.
  arrived.notify_all();
}

}  // namespace tavik
