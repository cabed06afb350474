#include "tavik/sinks/syslog_sink.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "syslog_format.h"
#include "syslog_transport.h"

namespace tavik {

using common::LogLevel;

namespace sinks::detail {

// The formatter and the transport of one sink, used under its lock.
class SyslogWriter {
 public:
  explicit SyslogWriter(const SyslogOptions& options)
      : formatter(options, options.transport == Transport::Local
                               ? SyslogFormatter::Style::Local
                               : SyslogFormatter::Style::Rfc5424),
        maxRecordBytes(options.transport == Transport::Udp
                           ? options.maxDatagramBytes
                           : std::numeric_limits<std::size_t>::max()) {
    if (options.timeout <= std::chrono::milliseconds::zero()) {
      throw std::invalid_argument("syslog timeout must be positive");
    }
    if (options.transport == Transport::Udp &&
        maxRecordBytes < formatter.longestHeader()) {
      throw std::invalid_argument(
          "syslog maxDatagramBytes " + std::to_string(maxRecordBytes) +
          " leaves no room for the message after the header");
    }
    if (options.tls && options.transport != Transport::Tcp &&
        options.transport != Transport::Relp) {
      throw std::invalid_argument(
          "syslog over TLS needs Transport::Tcp or Transport::Relp");
    }
    if (options.transport == Transport::Relp && options.relpWindow == 0) {
      throw std::invalid_argument("syslog relpWindow must be at least 1");
    }
    transport = makeTransport(options);
  }

  void write(const Record& record) {
    // The transport paces its checks of the connection by the clock, not by
    // the record's time, which may lie well back behind a queue. A run's
    // records share the time it began: a clock read would cost about as
    // much as formatting one.
    write(record, inRun ? runStart : std::chrono::system_clock::now());
  }

  // A record whose time is known to be the clock's now.
  void write(const Record& record, SystemTime now) {
    transport->send(formatter.format(record, maxRecordBytes), now);
  }

  void flush() { transport->flush(); }

  void beginRun() noexcept {
    runStart = std::chrono::system_clock::now();
    inRun = true;
    transport->beginRun();
  }
  void endRun() {
    inRun = false;
    transport->endRun();
  }

 private:
  SyslogFormatter formatter;
  std::size_t maxRecordBytes;
  std::unique_ptr<SyslogTransport> transport;
  bool inRun = false;
  SystemTime runStart;
};

}  // namespace sinks::detail

SyslogSink::SyslogSink(const SyslogOptions& options)
    : writer(std::make_unique<sinks::detail::SyslogWriter>(options)) {}

SyslogSink::~SyslogSink() = default;

void SyslogSink::consume(Records records) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (records.size() == 1) {
    writer->write(records[0]);
    return;
  }
  writer->beginRun();
  try {
    eachRecord(records, [&](const Record& record) { writer->write(record); });
  } catch (...) {
    // The run's own failure is the one to report; the records sent before
    // it are kept, and go out with the next write or flush if not now.
    try {
      writer->endRun();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    throw;
  }
  writer->endRun();
}

void SyslogSink::write(LogLevel level, std::string_view message) {
  if (!accepts(level)) {
    return;
  }
  // Made here, so its time is the clock's now: the transport paces its
  // checks of the connection by it, with no second clock read.
  const Record record = recordNow(level, message);
  const std::lock_guard<std::mutex> lock(mutex);
  writer->write(record, record.time);
}

void SyslogSink::flush() {
  const std::lock_guard<std::mutex> lock(mutex);
  writer->flush();
}

}  // namespace tavik
