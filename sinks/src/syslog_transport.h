#ifndef TAVIK_SINKS_SYSLOG_TRANSPORT_H
#define TAVIK_SINKS_SYSLOG_TRANSPORT_H

#include <memory>

#include "syslog_format.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::sinks::detail {

// Carries formatted records to one collector: UDP, TCP with octet counting,
// RELP, or the local Unix socket. Each implementation connects when it first
// needs to and keeps its connection; its send and flush throw
// std::system_error naming the collector, and its destructor never throws.
// Not thread-safe: one per sink, under its lock.
class SyslogTransport {
 public:
  virtual ~SyslogTransport() = default;

  // Carries one record, written at `now`. The RecordBytes::kHeadRoom bytes
  // in front of it are the transport's to write its framing into.
  virtual void send(RecordBytes record, SystemTime now) = 0;

  // Returns once the collector has every record sent before, as far as the
  // transport can tell.
  virtual void flush() = 0;

  // Around the records of one run: a transport may keep the records sent
  // between the two and carry them together at endRun(), which throws as
  // send() does. By default each send() carries its record at once.
  virtual void beginRun() noexcept {}
  virtual void endRun() {}

 protected:
  SyslogTransport() = default;
  SyslogTransport(const SyslogTransport&) = default;
  SyslogTransport(SyslogTransport&&) = default;
  SyslogTransport& operator=(const SyslogTransport&) = default;
  SyslogTransport& operator=(SyslogTransport&&) = default;
};

// The transport that options.transport names. Resolves the host (or checks
// the Unix socket path) and, with options.tls, loads the TLS files; throws
// as SyslogSink's constructor does.
std::unique_ptr<SyslogTransport> makeTransport(const SyslogOptions& options);

// Transport::Relp (relp_transport.cpp).
std::unique_ptr<SyslogTransport> makeRelpTransport(
    const SyslogOptions& options);

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_SYSLOG_TRANSPORT_H
