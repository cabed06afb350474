#ifndef TAVIK_SINKS_SYSLOG_SINK_H
#define TAVIK_SINKS_SYSLOG_SINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"

namespace tavik {

namespace sinks::detail {
class SyslogWriter;
}  // namespace sinks::detail

// How a SyslogSink reaches its collector.
enum class Transport {
  // RFC 5424 records, one UDP datagram each (RFC 5426): lossy by nature,
  // and nobody listening is no error.
  Udp,
  // RFC 5424 records over one TCP connection, octet-counted (RFC 6587), so
  // a message may hold newlines and any other byte.
  Tcp,
  // "<PRI>Mmm dd hh:mm:ss APP-NAME[PROCID]: MSG" in local time, as the C
  // library's syslog() writes, one datagram each to the local daemon's Unix
  // socket (POSIX only). Not cut: a record longer than the socket takes
  // throws.
  Local,
  // RFC 5424 records as rsyslog's RELP "syslog" commands over one TCP
  // connection: the collector acknowledges each one, and the sink keeps every
  // record until it has (see SyslogOptions::relpWindow).
  Relp,
};

// TLS (RFC 5425) under Transport::Tcp or Transport::Relp. The collector must
// prove its name with a certificate that chains to caFile; the client shows
// its own certificate when certFile is set. Not supported on Windows.
struct TlsOptions {
  // PEM certificates of the authorities the collector's certificate must
  // chain to. Empty: the system's default store.
  std::string caFile;
  // PEM certificate (and chain) that the client shows to a collector that
  // asks for one. Empty: none.
  std::string certFile;
  // The private key of certFile, PEM. Empty: read from certFile.
  std::string keyFile;
  // The DNS name or IP address the collector's certificate must carry.
  // Empty: SyslogOptions::host.
  std::string serverName;
  // false skips every check of the collector's certificate: the records are
  // still encrypted, but anyone on the path can pose as the collector.
  bool verifyPeer = true;
};

struct SyslogOptions {
  Transport transport = Transport::Tcp;
  std::string host = "127.0.0.1";
  std::uint16_t port = 514;
  // The Unix datagram socket of Transport::Local.
  std::string localPath = "/dev/log";
  // 0..23; 1 is "user".
  int facility = 1;
  // Empty: the program's file name.
  std::string appName;
  // Empty: the machine's name.
  std::string hostname;
  // Empty: the process id.
  std::string procId;
  // "-" (or empty): each record's MSGID is its logger's name ("-" for a
  // record with none), so that collectors can tell the loggers apart.
  std::string msgId = "-";
  // The most one write() waits, connecting, sending and reconnecting
  // together, counted from the first moment it would have to wait.
  std::chrono::milliseconds timeout{2000};
  // The largest UDP datagram sent; longer records are cut.
  std::size_t maxDatagramBytes = 2048;
  // Transport::Relp: how many records may wait for the collector's
  // acknowledgement at once. The window bounds throughput to about
  // relpWindow records per round trip: 1,024 keeps a sender that writes a
  // few million records a second busy across a 100 µs round trip.
  std::size_t relpWindow = 1024;
  // TLS for Transport::Tcp and Transport::Relp; empty: none.
  std::optional<TlsOptions> tls;
  // The SD-ID of the STRUCTURED-DATA element that carries a record's fields
  // (RFC 5424): a name with '@' and a private enterprise number. 32473 is
  // reserved for documentation (RFC 5612); use your own.
  std::string structuredDataId = "fields@32473";
};

// The syslog severity (RFC 5424) of a level: Trace and Debug are 7 (debug),
// Info 6, Warn 4, Error 3, Fatal 2 (critical); values below Trace are 7,
// values above Fatal 2.
TAVIK_SINKS_EXPORT int syslogSeverity(common::LogLevel level) noexcept;

// Sends each record to a syslog collector. Over UDP, TCP and RELP a record is
// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD MSG" (RFC 5424, the
// record's time in UTC with microseconds), with the header fields fixed at
// construction: bytes outside printable US-ASCII become '_', longer values
// are cut to RFC 5424's lengths, and an empty one is "-". SD is "-", or the
// record's fields as one SD-ELEMENT, [structuredDataId name="value" ...],
// with names made safe and values escaped as RFC 5424 says (the first of
// several fields with one name kept). MSG is the message's bytes unchanged,
// except that a UDP datagram longer than maxDatagramBytes is cut at a UTF-8
// character boundary, and its fields left out when they alone would not
// fit. Over TCP the first write() connects; each write() hands its whole
// frame to the kernel or throws std::system_error naming host:port (after
// reconnecting and resending once, when the connection broke), and the next
// write() connects again. Before a send, at most once per 200 us, it checks
// without waiting whether the collector closed the connection, and then
// reconnects rather than write into a dead socket. Over RELP every record is
// kept until the collector acknowledges it and sent again after a broken
// connection (at least once; see the README). Thread-safe, one lock.
class TAVIK_SINKS_EXPORT SyslogSink final : public tavik::Sink {
 public:
  // Checks the options, resolves the host (or the Unix socket path) and
  // loads the TLS files, but does not connect. Throws std::invalid_argument
  // for a facility outside 0..23, a timeout that is not positive, a
  // maxDatagramBytes too small for the header, a relpWindow of 0, tls with
  // Udp or Local, and for Transport::Local or tls on Windows; throws
  // std::system_error naming the host when it does not resolve, or a TLS
  // file that cannot be loaded.
  explicit SyslogSink(const SyslogOptions& options);
  // Over RELP, waits up to timeout for the collector to acknowledge what it
  // has not, and closes the session; what is still unacknowledged then is
  // lost, and the destructor says so on standard error. Never throws.
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink(SyslogSink&&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;
  SyslogSink& operator=(SyslogSink&&) = delete;

  // Over RELP, returns once the collector has acknowledged every record
  // written before, or throws std::system_error when timeout passes first.
  // Over UDP and TCP it does nothing: write() returns once the kernel has
  // the whole record, and the sink keeps nothing back.
  void flush() override;

  using Sink::write;
  // A record of this level and message, made now and sent as consume()
  // sends one.
  void write(common::LogLevel level, std::string_view message) override;

 protected:
  // Sends one record. Over RELP, write() returns once the record is sent
  // and kept in the window; when the window is full it first waits for
  // acknowledgements. A write() that throws has kept its record for the
  // next attempt unless its message says otherwise (the window was full).
  // Transport::Local has no STRUCTURED-DATA: fields are left out there.
  void consume(Records records) override;

 private:
  std::mutex mutex;
  std::unique_ptr<sinks::detail::SyslogWriter> writer;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::Record;
using tavik::recordNow;
using tavik::SourceLocation;
using tavik::SyslogOptions;
using tavik::syslogSeverity;
using tavik::SyslogSink;
using tavik::TlsOptions;
using tavik::Transport;
using IFlushableSink = tavik::Sink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_SYSLOG_SINK_H
