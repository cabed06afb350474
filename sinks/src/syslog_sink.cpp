#include "tavik/sinks/syslog_sink.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "tavik/sinks/timestamp.h"

namespace tavik::sinks {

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

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 5424's longest HOSTNAME, APP-NAME, PROCID and MSGID.
constexpr std::size_t kHostnameMax = 255;
constexpr std::size_t kAppNameMax = 48;
constexpr std::size_t kProcIdMax = 128;
constexpr std::size_t kMsgIdMax = 32;

// Room before the time for the longest "LEN SP" of octet counting and the
// longest "<PRI>1 ".
constexpr std::size_t kHeadRoom = 32;

// A peer that closed its end is noticed before a send, but records written
// back to back pay for the check at most once per interval.
constexpr std::chrono::microseconds kPeerCheckInterval{200};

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

namespace detail {

// The connection and the record buffer of one sink, used under its lock.
class SyslogWriter {
 public:
  explicit SyslogWriter(const SyslogOptions& options);

  void write(LogLevel level, std::string_view message);

 private:
  char* messageSlot(std::size_t messageSize);
  void formatNetwork(std::string_view pri, std::string_view message,
                     SystemTime time);
  void formatLocal(std::string_view pri, std::string_view message,
                   SystemTime time);
  void sendStream(SystemTime now);
  void sendDatagram();
  void connect(platform::Deadline& deadline);
  [[noreturn]] void fail(std::error_code error, const char* doing) const;

  Transport transport;
  int facility;
  std::chrono::milliseconds timeout;
  std::size_t maxDatagramBytes;
  // "host:port", or the socket's path, for error messages.
  std::string destination;
  std::vector<platform::SocketAddress> addresses;
  // For each severity, "<PRI>1 ", or "<PRI>" locally.
  std::array<std::string, 8> priText;
  // " HOSTNAME APP-NAME PROCID MSGID - " after the timestamp, or
  // "APP-NAME[PROCID]: " locally.
  std::string headerTail;

  platform::Socket socket;
  SystemTime lastPeerCheck;
  UtcTimestamp utcTimestamp;
  std::time_t localSecond = -1;
  // The record being sent is built in a buffer that only grows, so that
  // records allocate nothing once it is large enough: kHeadRoom bytes, the
  // time, the header's tail (written once), the message. Each record writes
  // its time and message, then its PRI (and length) right before the time,
  // where its frame starts.
  std::size_t stampSize;
  std::vector<char> buffer;
  std::size_t frameStart = 0;
  std::size_t frameEnd = 0;
};

SyslogWriter::SyslogWriter(const SyslogOptions& options)
    : transport(options.transport),
      facility(options.facility),
      timeout(options.timeout),
      maxDatagramBytes(options.maxDatagramBytes),
      stampSize(transport == Transport::Local ? kLocalStampSize
                                              : UtcTimestamp::kSize) {
  if (facility < 0 || facility > 23) {
    throw std::invalid_argument("syslog facility " + std::to_string(facility) +
                                " is outside 0..23");
  }
  if (timeout <= std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("syslog timeout must be positive");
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
        (transport == Transport::Local ? ">" : ">1 ");
  }
  if (transport == Transport::Local) {
    destination = options.localPath;
    addresses.push_back(platform::unixDatagramAddress(options.localPath));
    headerTail = appName + "[" + procId + "]: ";
  } else {
    headerTail = " " +
                 headerField(options.hostname.empty() ? platform::hostName()
                                                      : options.hostname,
                             kHostnameMax) +
                 " " + appName + " " + procId + " " +
                 headerField(options.msgId, kMsgIdMax) + " - ";
    if (transport == Transport::Udp &&
        maxDatagramBytes <
            priText.back().size() + UtcTimestamp::kSize + headerTail.size()) {
      throw std::invalid_argument(
          "syslog maxDatagramBytes " + std::to_string(maxDatagramBytes) +
          " leaves no room for the message after the header");
    }
    destination = options.host + ":" + std::to_string(options.port);
    addresses = platform::resolve(transport == Transport::Tcp
                                      ? platform::SocketKind::Tcp
                                      : platform::SocketKind::Udp,
                                  options.host, options.port);
    if (addresses.empty()) {
      throw std::system_error(
          std::make_error_code(std::errc::address_family_not_supported),
          "no usable address for syslog collector " + destination);
    }
  }
  buffer.resize(kHeadRoom + stampSize + headerTail.size());
  put(buffer.data() + kHeadRoom + stampSize, headerTail);
}

void SyslogWriter::write(LogLevel level, std::string_view message) {
  const std::string_view pri =
      priText[static_cast<std::size_t>(syslogSeverity(level))];
  const SystemTime now = std::chrono::system_clock::now();
  if (transport == Transport::Local) {
    formatLocal(pri, message, now);
    sendDatagram();
    return;
  }
  formatNetwork(pri, message, now);
  if (transport == Transport::Tcp) {
    sendStream(now);
  } else {
    sendDatagram();
  }
}

char* SyslogWriter::messageSlot(std::size_t messageSize) {
  const std::size_t messageStart = kHeadRoom + stampSize + headerTail.size();
  frameEnd = messageStart + messageSize;
  if (buffer.size() < frameEnd) {
    buffer.resize(frameEnd);
  }
  return buffer.data() + messageStart;
}

void SyslogWriter::formatNetwork(std::string_view pri, std::string_view message,
                                 SystemTime time) {
  if (transport == Transport::Udp) {
    const std::size_t headerSize =
        pri.size() + UtcTimestamp::kSize + headerTail.size();
    message =
        message.substr(0, utf8Prefix(message, maxDatagramBytes - headerSize));
  }
  put(messageSlot(message.size()), message);
  utcTimestamp.format(time, buffer.data() + kHeadRoom);
  std::size_t start = kHeadRoom - pri.size();
  put(buffer.data() + start, pri);
  if (transport == Transport::Tcp) {
    // Octet counting, "LEN SP MSG", so that a message may hold any byte.
    buffer[--start] = ' ';
    std::size_t length = frameEnd - kHeadRoom + pri.size();
    do {
      buffer[--start] = static_cast<char>('0' + length % 10);
      length /= 10;
    } while (length != 0);
  }
  frameStart = start;
}

void SyslogWriter::formatLocal(std::string_view pri, std::string_view message,
                               SystemTime time) {
  const std::time_t second = std::chrono::system_clock::to_time_t(time);
  put(messageSlot(message.size()), message);
  // The time stays in the buffer until the second changes.
  if (second != localSecond) {
    formatLocalStamp(second, buffer.data() + kHeadRoom);
    localSecond = second;
  }
  frameStart = kHeadRoom - pri.size();
  put(buffer.data() + frameStart, pri);
}

void SyslogWriter::connect(platform::Deadline& deadline) {
  std::error_code error;
  for (const platform::SocketAddress& address : addresses) {
    error.clear();
    socket = platform::Socket::connect(address, deadline, error);
    if (!error) {
      return;
    }
  }
  fail(error, "cannot connect to");
}

void SyslogWriter::sendStream(SystemTime now) {
  platform::Deadline deadline(timeout);
  // The record's own time paces the check, so that it costs no clock read;
  // a system clock stepped back only brings the next check forward.
  const auto sinceCheck = now - lastPeerCheck;
  if (socket.isOpen() && (sinceCheck >= kPeerCheckInterval ||
                          sinceCheck < SystemTime::duration::zero())) {
    lastPeerCheck = now;
    if (socket.peerClosed()) {
      socket.close();
    }
  }
  for (bool reconnected = false;; reconnected = true) {
    if (!socket.isOpen()) {
      connect(deadline);
      lastPeerCheck = now;
    }
    std::size_t sent = 0;
    const std::error_code error = socket.sendAll(
        buffer.data() + frameStart, frameEnd - frameStart, deadline, sent);
    if (!error) {
      return;
    }
    // A collector too slow to take anything keeps its connection; after part
    // of a frame the stream is no longer framed, so the connection goes.
    if (error == std::errc::timed_out) {
      if (sent != 0) {
        socket.close();
      }
      fail(error, "timed out sending to");
    }
    socket.close();
    if (reconnected) {
      fail(error, "cannot send to");
    }
  }
}

void SyslogWriter::sendDatagram() {
  platform::Deadline deadline(timeout);
  for (bool retried = false;; retried = true) {
    if (!socket.isOpen()) {
      connect(deadline);
    }
    std::size_t sent = 0;
    const std::error_code error = socket.sendAll(
        buffer.data() + frameStart, frameEnd - frameStart, deadline, sent);
    if (!error) {
      return;
    }
    const bool refused = error == std::errc::connection_refused;
    if (transport == Transport::Udp && refused) {
      // The report of an earlier datagram that found nobody listening takes
      // this send's place; send once more, and when nobody listens still,
      // the datagram is lost, as UDP allows.
      if (retried) {
        return;
      }
      continue;
    }
    // A local daemon that restarted has a new socket at the same path.
    if (transport == Transport::Local && !retried &&
        (refused || error == std::errc::not_connected ||
         error == std::errc::no_such_file_or_directory)) {
      socket.close();
      continue;
    }
    fail(error, "cannot send to");
  }
}

void SyslogWriter::fail(std::error_code error, const char* doing) const {
  throw std::system_error(
      error, std::string(doing) + " syslog collector " + destination);
}

}  // namespace detail

SyslogSink::SyslogSink(const SyslogOptions& options)
    : writer(std::make_unique<detail::SyslogWriter>(options)) {}

SyslogSink::~SyslogSink() = default;

void SyslogSink::write(LogLevel level, std::string_view message) {
  const std::lock_guard<std::mutex> lock(mutex);
  writer->write(level, message);
}

void SyslogSink::flush() {}

}  // namespace tavik::sinks
