#include "syslog_format.h"

#include <cstring>
#include <stdexcept>

#include "platform/process.h"
#include "tavik/record/escape.h"

namespace tavik {

using common::LogLevel;

int syslogSeverity(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
      return 7;
    case LogLevel::Info:
      return 6;
    case LogLevel::Warn:
      return 4;
    case LogLevel::Error:
      return 3;
    case LogLevel::Fatal:
      return 2;
  }
  return static_cast<std::int32_t>(level) < 0 ? 7 : 2;
}

}  // namespace tavik

namespace tavik::sinks {

using common::LogLevel;

namespace detail {
namespace {

// RFC 5424's longest HOSTNAME, APP-NAME, PROCID and MSGID.
constexpr std::size_t kHostnameMax = 255;
constexpr std::size_t kAppNameMax = 48;
constexpr std::size_t kProcIdMax = 128;
constexpr std::size_t kMsgIdMax = 32;

// value as an RFC 5424 header field: cut to maxLength, every byte outside
// printable US-ASCII replaced by '_', "-" when empty.
std::string headerField(std::string_view value, std::size_t maxLength) {
  if (value.empty()) {
    return "-";
  }
  std::string field(value.substr(0, maxLength));
  for (char& c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) {
      c = '_';
    }
  }
  return field;
}

// The longest prefix of text no longer than limit that does not end inside
// a UTF-8 character. Bytes that are not UTF-8 are cut at the limit.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) {
    return text.size();
  }
  constexpr int kMaxContinuationBytes = 3;
  for (std::size_t cut = limit; cut + kMaxContinuationBytes >= limit && cut > 0;
       --cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0U) != 0x80U) {
      return cut;
    }
  }
  return limit;
}

// "Mmm dd hh:mm:ss ", the C library's syslog() time: local, English month
// names whatever the locale, the day padded with a space.
constexpr std::size_t kLocalStampSize = 16;

void formatLocalStamp(std::time_t second, char* out) noexcept {
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm calendar{};
  if (!platform::localCalendarTime(second, calendar) || calendar.tm_mon < 0 ||
      calendar.tm_mon > 11) {
    std::memcpy(out, "Jan  1 00:00:00 ", kLocalStampSize);
    return;
  }
  const auto twoDigits = [](char* at, int value, char pad) {
    at[0] = value < 10 ? pad : static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  std::memcpy(
      out, kMonths.data() + 3 * static_cast<std::size_t>(calendar.tm_mon), 3);
  out[3] = ' ';
  twoDigits(out + 4, calendar.tm_mday, ' ');
  out[6] = ' ';
  twoDigits(out + 7, calendar.tm_hour, '0');
  out[9] = ':';
  twoDigits(out + 10, calendar.tm_min, '0');
  out[12] = ':';
  twoDigits(out + 13, calendar.tm_sec, '0');
  out[15] = ' ';
}

char* put(char* out, std::string_view text) noexcept {
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

}  // namespace

SyslogFormatter::SyslogFormatter(const SyslogOptions& options, Style style)
    : style(style),
      stampSize(style == Style::Local ? kLocalStampSize : UtcTimestamp::kSize) {
  const int facility = options.facility;
  if (facility < 0 || facility > 23) {
    throw std::invalid_argument("syslog facility " + std::to_string(facility) +
                                " is outside 0..23");
  }
  const std::string appName = headerField(
      options.appName.empty() ? platform::programName() : options.appName,
      kAppNameMax);
  const std::string procId = headerField(
      options.procId.empty() ? platform::processId() : options.procId,
      kProcIdMax);
  for (int severity = 0; severity < 8; ++severity) {
    priText[static_cast<std::size_t>(severity)] =
        "<" + std::to_string(facility * 8 + severity) +
        (style == Style::Local ? ">" : ">1 ");
  }
  if (style == Style::Local) {
    headerTail = appName + "[" + procId + "]: ";
  } else {
    headerTail = " " +
                 headerField(options.hostname.empty() ? platform::hostName()
                                                      : options.hostname,
                             kHostnameMax) +
                 " " + appName + " " + procId + " ";
    msgIdIsLogger = options.msgId.empty() || options.msgId == "-";
    if (!msgIdIsLogger) {
      headerTail += headerField(options.msgId, kMsgIdMax) + " ";
    }
    if (!tavik::detail::isSdName(options.structuredDataId)) {
      throw std::invalid_argument(
          "syslog structuredDataId \"" + options.structuredDataId +
          "\" is no SD-ID: 1 to 32 printable US-ASCII bytes but '=', ' ', "
          "']' and '\"'");
    }
    sdId = options.structuredDataId;
  }
  buffer.resize(kFront + stampSize + headerTail.size());
  put(buffer.data() + kFront + stampSize, headerTail);
}

std::size_t SyslogFormatter::longestHeader() const noexcept {
  // With "- " for no STRUCTURED-DATA, and the longest MSGID.
  return priText.back().size() + stampSize + headerTail.size() +
         (style == Style::Local ? 0 : 2) + (msgIdIsLogger ? kMsgIdMax + 1 : 0);
}

char* SyslogFormatter::bodySlot(std::size_t bytes) {
  const std::size_t bodyStart = kFront + stampSize + headerTail.size();
  if (buffer.size() < bodyStart + bytes) {
    buffer.resize(bodyStart + bytes);
  }
  return buffer.data() + bodyStart;
}

char* SyslogFormatter::structuredData(const Fields& fields, char* out,
                                      std::size_t room) {
  char* const start = out;
  if (fields.empty() || room < sdId.size() + 2) {
    *out++ = '-';
    return out;
  }
  *out++ = '[';
  out = put(out, sdId);
  paramNames.clear();
  for (const Field& field : fields) {
    char* const param = out;
    *out++ = ' ';
    char* const name = out;
    out += tavik::detail::sdName(field.key, out);
    const std::string_view rendered(name, static_cast<std::size_t>(out - name));
    bool repeated = false;
    for (const std::string_view earlier : paramNames) {
      repeated = repeated || earlier == rendered;
    }
    if (repeated) {
      out = param;  // the first of several fields with one name is kept
      continue;
    }
    paramNames.push_back(rendered);
    *out++ = '=';
    *out++ = '"';
    out += tavik::detail::sdValue(field.value, out);
    *out++ = '"';
  }
  *out++ = ']';
  if (static_cast<std::size_t>(out - start) > room) {
    // No room for the fields within the datagram: none rather than part.
    *start = '-';
    return start + 1;
  }
  return out;
}

RecordBytes SyslogFormatter::format(const Record& record,
                                    std::size_t maxBytes) {
  const std::string_view pri =
      priText[static_cast<std::size_t>(syslogSeverity(record.level))];
  std::size_t headerSize = pri.size() + stampSize + headerTail.size();
  std::string_view message = record.message;
  std::size_t sdBound = 0;
  if (style == Style::Rfc5424) {
    sdBound = 2 + sdId.size() + 1;
    for (const Field& field : record.fields) {
      sdBound += 4 + tavik::detail::kSdNameMax +
                 tavik::detail::fieldValueBound(field.value);
    }
  }
  char* body = bodySlot(kMsgIdMax + 1 + sdBound + 1 + message.size());
  if (msgIdIsLogger) {
    // As headerField() makes it, without a string of its own.
    const std::string_view name = record.loggerName.substr(0, kMsgIdMax);
    char* out = body;
    if (name.empty()) {
      *out++ = '-';
    }
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      *out++ = byte < 33 || byte > 126 ? '_' : c;
    }
    *out++ = ' ';
    const auto msgIdSize = static_cast<std::size_t>(out - body);
    headerSize += msgIdSize;
    body = out;
  }
  if (style == Style::Rfc5424) {
    const std::size_t room =
        maxBytes > headerSize + 2 ? maxBytes - headerSize - 1 : 1;
    char* const end = structuredData(record.fields, body, room);
    *end = ' ';
    const auto sdSize = static_cast<std::size_t>(end - body) + 1;
    headerSize += sdSize;
    body += sdSize;
  }
  if (message.size() > maxBytes - headerSize) {
    message = message.substr(0, utf8Prefix(message, maxBytes - headerSize));
  }
  put(body, message);
  char* const stamp = buffer.data() + kFront;
  const SystemTime time = record.time;
  if (style == Style::Local) {
    // The time stays in the buffer until the second changes.
    const std::time_t second = std::chrono::system_clock::to_time_t(time);
    if (second != localSecond) {
      formatLocalStamp(second, stamp);
      localSecond = second;
    }
  } else {
    utcTimestamp.format(time, stamp);
  }
  put(stamp - pri.size(), pri);
  return {stamp - pri.size(), headerSize + message.size()};
}

}  // namespace detail
}  // namespace tavik::sinks
