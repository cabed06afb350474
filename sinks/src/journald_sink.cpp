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

namespace tavik {

namespace sinks::detail {
class JournalConnection : public platform::JournalSocket {
 public:
  using platform::JournalSocket::JournalSocket;
};
}  // namespace sinks::detail

namespace {

constexpr std::size_t kMaxNameBytes = 64;

// Names the sink writes itself, and those the journal reads a meaning into:
// a record's field is never taken for one of them.
constexpr std::array<std::string_view, 20> kReservedNames{
    "MESSAGE",          "PRIORITY",           "SYSLOG_IDENTIFIER",
    "TAVIK_LOGGER",     "TAVIK_TIME_USEC",    "CODE_FILE",
    "CODE_LINE",        "CODE_FUNC",          "TID",
    "MESSAGE_ID",       "SYSLOG_FACILITY",    "SYSLOG_PID",
    "SYSLOG_TIMESTAMP", "SYSLOG_RAW",         "ERRNO",
    "INVOCATION_ID",    "USER_INVOCATION_ID", "UNIT",
    "USER_UNIT",        "DOCUMENTATION"};

// Whole families the journal keeps for entries written on behalf of another
// process (OBJECT_PID, OBJECT_UID, ..., which it also fills in itself for a
// privileged sender) and for crash reports (COREDUMP_UNIT,
// COREDUMP_USER_UNIT, and systemd-coredump's COREDUMP_*).
constexpr std::array<std::string_view, 2> kReservedPrefixes{"OBJECT_",
                                                            "COREDUMP_"};

bool isReserved(std::string_view name) noexcept {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) !=
             kReservedNames.end() ||
         std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                     [name](std::string_view prefix) {
                       return name.substr(0, prefix.size()) == prefix;
                     });
}

bool needsLengthForm(std::string_view value) noexcept {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The rest of a field whose name is written: "=value" and a newline, or,
// for a value with newlines or control bytes, a newline, the value's size
// as 64-bit little-endian and the value.
void appendFieldValue(std::string& out, std::string_view value) {
  if (!needsLengthForm(value)) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  out += '\n';
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(size & 0xFFU);
    size >>= 8U;
  }
  out += value;
  out += '\n';
}

// `name` is one of the sink's own, already valid for the journal.
void appendField(std::string& out, const char* name, std::string_view value) {
  out += name;
  appendFieldValue(out, value);
}

// Appends the journal's name for a record's field key, made in place so
// that an entry costs no string per field.
void appendFieldName(std::string& out, std::string_view key) {
  const std::size_t start = out.size();
  // No more of the key than can be kept: the name is cut to kMaxNameBytes,
  // the bytes past that have no say in whether it is a reserved one.
  for (const char c : key.substr(0, kMaxNameBytes)) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
    }
  }
  // A leading '_' marks the fields only the journal itself may set.
  if (out.size() == start || out[start] == '_' ||
      (out[start] >= '0' && out[start] <= '9')) {
    out.insert(start, 1, 'F');
  }
  if (isReserved(std::string_view(out).substr(start))) {
    out.insert(start, "FIELD_");
  }
  if (out.size() - start > kMaxNameBytes) {
    out.resize(start + kMaxNameBytes);
  }
}

// A number has no byte that needs the length form.
template <typename Number>
void appendNumberValue(std::string& out, Number value) {
  std::array<char, 32> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value);
  out += '=';
  out.append(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
  out += '\n';
}

template <typename Number>
void appendNumber(std::string& out, const char* name, Number value) {
  out += name;
  appendNumberValue(out, value);
}

void appendValue(std::string& out, const FieldValue& value) {
  switch (value.type()) {
    case FieldValue::Type::Bool:
      appendFieldValue(out, value.asBool() ? "true" : "false");
      break;
    case FieldValue::Type::Int:
      appendNumberValue(out, value.asInt());
      break;
    case FieldValue::Type::UInt:
      appendNumberValue(out, value.asUInt());
      break;
    case FieldValue::Type::Double: {
      const double real = value.asDouble();
      if (std::isnan(real)) {
        appendFieldValue(out, "NaN");
      } else if (std::isinf(real)) {
        appendFieldValue(out, real > 0 ? "Infinity" : "-Infinity");
      } else {
        appendNumberValue(out, real);
      }
      break;
    }
    case FieldValue::Type::String:
      appendFieldValue(out, value.asString());
      break;
  }
}

}  // namespace

std::string journalFieldName(std::string_view key) {
  std::string name;
  appendFieldName(name, key);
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
    appendFieldName(out, field.key);
    appendValue(out, field.value);
  }
}

JournaldSink::JournaldSink(JournaldOptions options)
    : identifier(options.identifier.empty() ? platform::programName()
                                            : std::move(options.identifier)),
      socketPath(std::move(options.socketPath)) {
  if (options.timeout.count() <= 0) {
    throw std::invalid_argument("JournaldSink: the timeout must be positive");
  }
  connection = std::make_unique<sinks::detail::JournalConnection>(
      socketPath, options.timeout);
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

}  // namespace tavik
