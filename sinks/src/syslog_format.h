#ifndef TAVIK_SINKS_SYSLOG_FORMAT_H
#define TAVIK_SINKS_SYSLOG_FORMAT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/record/record.h"
#include "tavik/record/timestamp.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::sinks::detail {

using SystemTime = std::chrono::system_clock::time_point;

// The bytes of one record, in the formatter's buffer until its next record.
// The kHeadRoom bytes before data are free for a transport to write its
// framing into, so that a frame goes out in one piece without a copy.
struct RecordBytes {
  static constexpr std::size_t kHeadRoom = 24;
  char* data = nullptr;
  std::size_t size = 0;
};

// Builds the bytes of one record: RFC 5424 ("<PRI>1 TIMESTAMP HOSTNAME
// APP-NAME PROCID MSGID - MSG") for the network transports, or the C
// library's "<PRI>Mmm dd hh:mm:ss APP-NAME[PROCID]: MSG" for the local socket.
// The header fields are fixed at construction; the constructor throws
// std::invalid_argument for a facility outside 0..23. Allocates nothing once
// its buffer has grown to the longest record. Not thread-safe: one per sink,
// under its lock.
class SyslogFormatter {
 public:
  enum class Style { Rfc5424, Local };

  SyslogFormatter(const SyslogOptions& options, Style style);

  // The bytes of a record, at most maxBytes long: a longer message is cut at
  // a UTF-8 character boundary, and fields that leave no room for the
  // header are left out. RFC 5424 sends the fields as one SD-ELEMENT.
  RecordBytes format(const Record& record, std::size_t maxBytes);

  // The most bytes a record has before its message.
  [[nodiscard]] std::size_t longestHeader() const noexcept;

 private:
  // Writes the record's SD-ELEMENT (or "-") at `out`, within `room` bytes
  // (or "-" when it does not fit); returns its end.
  char* structuredData(const Fields& fields, char* out, std::size_t room);
  // Makes the buffer hold `bytes` after the header's tail.
  char* bodySlot(std::size_t bytes);

  Style style;
  // For each severity, "<PRI>1 ", or "<PRI>" locally.
  std::array<std::string, 8> priText;
  // " HOSTNAME APP-NAME PROCID MSGID " after the timestamp (then come the
  // STRUCTURED-DATA and a space), or "APP-NAME[PROCID]: " locally. Without
  // a MSGID of the options', the tail stops before it, and each record's
  // MSGID is its logger's name.
  std::string headerTail;
  bool msgIdIsLogger = false;
  std::string sdId;
  // Where the PARAM-NAMEs of the record being written start, to leave out
  // a repeated one.
  std::vector<std::string_view> paramNames;
  UtcTimestamp utcTimestamp;
  std::time_t localSecond = -1;
  // The record is built in a buffer that only grows: kFront bytes, the
  // time, the header's tail (written once), the message. Each record writes
  // its time and message, then its PRI right before the time, leaving at
  // least RecordBytes::kHeadRoom bytes free in front of it.
  static constexpr std::size_t kFront =
      RecordBytes::kHeadRoom + sizeof "<191>1 ";
  std::size_t stampSize;
  std::vector<char> buffer;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_SYSLOG_FORMAT_H
