#include "tavik/sinks/journald_sink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/journal.h"
#include "platform/process.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::sinks {

namespace detail {
class JournalConnection : public platform::JournalSocket {
 public:
  using platform::JournalSocket::JournalSocket;
};
}  // namespace detail

namespace {

constexpr std::size_t kMaxNameBytes = 64;

// Names the sink writes itself, and those the journal reads a meaning into:
// a record's field is never taken for one of them.
constexpr std::array<std::string_view, 22> kReservedNames{"MESSAGE",
                                                          "PRIORITY",
                                                          "SYSLOG_IDENTIFIER",
                                                          "TAVIK_LOGGER",
                                                          "TAVIK_TIME_USEC",
                                                          "CODE_FILE",
                                                          "CODE_LINE",
                                                          "CODE_FUNC",
                                                          "TID",
                                                          "MESSAGE_ID",
                                                          "SYSLOG_FACILITY",
                                                          "SYSLOG_PID",
                                                          "SYSLOG_TIMESTAMP",
                                                          "SYSLOG_RAW",
                                                          "ERRNO",
                                                          "OBJECT_PID",
                                                          "INVOCATION_ID",
                                                          "USER_INVOCATION_ID",
                                                          "UNIT",
                                                          "USER_UNIT",
                                                          "DOCUMENTATION",
                                                          "COREDUMP_UNIT"};

bool needsLengthForm(std::string_view value) noexcept {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

void appendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out += name;
  if (!needsLengthForm(value)) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  // NAME, a newline, the value's size as 64-bit little-endian, the value.
  out += '\n';
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(size & 0xFFU);
    size >>= 8U;
  }
  out += value;
  out += '\n';
}

template <typename Number>
void appendNumber(std::string& out, std::string_view name, Number value) {
  std::array<char, 32> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value);
  appendField(out, name,
              std::string_view(text.data(), static_cast<std::size_t>(
                                                result.ptr - text.data())));
}

void appendValue(std::string& out, std::string_view name,
                 const FieldValue& value) {
  switch (value.type()) {
    case FieldValue::Type::Bool:
      appendField(out, name, value.asBool() ? "true" : "false");
      break;
    case FieldValue::Type::Int:
      appendNumber(out, name, value.asInt());
      break;
    case FieldValue::Type::UInt:
      appendNumber(out, name, value.asUInt());
      break;
    case FieldValue::Type::Double: {
      const double real = value.asDouble();
      if (std::isnan(real)) {
        appendField(out, name, "NaN");
      } else if (std::isinf(real)) {
        appendField(out, name, real > 0 ? "Infinity" : "-Infinity");
      } else {
        appendNumber(out, name, real);
      }
      break;
    }
    case FieldValue::Type::String:
      appendField(out, name, value.asString());
      break;
  }
}

}  // namespace

std::string journalFieldName(std::string_view key) {
  std::string name;
  name.reserve(std::min(key.size(), kMaxNameBytes) + 1);
  for (const char c : key) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
    } else {
      name += '_';
    }
  }
  // A leading '_' marks the fields only the journal itself may set.
  if (name.empty() || name.front() == '_' ||
      (name.front() >= '0' && name.front() <= '9')) {
    name.insert(0, 1, 'F');
  }
  if (std::find(kReservedNames.begin(), kReservedNames.end(), name) !=
      kReservedNames.end()) {
    name.insert(0, "FIELD_");
  }
  if (name.size() > kMaxNameBytes) {
    name.resize(kMaxNameBytes);
  }
  return name;
}

void appendJournalEntry(std::string& out, const Record& record,
                        std::string_view identifier) {
  appendField(out, "MESSAGE", record.message);
  appendNumber(out, "PRIORITY", syslogSeverity(record.level));
  appendField(out, "SYSLOG_IDENTIFIER", identifier);
  if (!record.loggerName.empty()) {
    appendField(out, "TAVIK_LOGGER", record.loggerName);
  }
  if (!record.source.file.empty()) {
    appendField(out, "CODE_FILE", record.source.file);
  }
  if (record.source.line != 0) {
    appendNumber(out, "CODE_LINE", record.source.line);
  }
  if (!record.source.function.empty()) {
    appendField(out, "CODE_FUNC", record.source.function);
  }
  if (record.threadId != 0) {
    appendNumber(out, "TID", record.threadId);
  }
  appendNumber(out, "TAVIK_TIME_USEC",
               std::chrono::duration_cast<std::chrono::microseconds>(
                   record.time.time_since_epoch())
                   .count());
  for (const Field& field : record.fields) {
    appendValue(out, journalFieldName(field.key), field.value);
  }
}

JournaldSink::JournaldSink(JournaldOptions options)
    : identifier(options.identifier.empty() ? platform::programName()
                                            : std::move(options.identifier)),
      socketPath(std::move(options.socketPath)) {
  if (options.timeout.count() <= 0) {
    throw std::invalid_argument("JournaldSink: the timeout must be positive");
  }
  connection =
      std::make_unique<detail::JournalConnection>(socketPath, options.timeout);
}

JournaldSink::~JournaldSink() = default;

void JournaldSink::consume(Records records) {
  const std::lock_guard<std::mutex> lock(mutex);
  eachRecord(records, [&](const Record& record) {
    entry.clear();
    appendJournalEntry(entry, record, identifier);
    if (const std::error_code error =
            connection->send(entry.data(), entry.size())) {
      throw std::system_error(error,
                              "cannot write to the journal at " + socketPath);
    }
  });
}

}  // namespace tavik::sinks
