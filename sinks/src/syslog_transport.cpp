#include "syslog_transport.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "byte_stream.h"
#include "platform/socket.h"

namespace tavik::sinks::detail {
namespace {

// A peer that closed its end is noticed before a send, but records written
// back to back pay for the check at most once per interval.
constexpr std::chrono::microseconds kPeerCheckInterval{200};

// The most bytes of a run's frames kept for one send.
constexpr std::size_t kRunBytes = std::size_t{64} * 1024;

[[noreturn]] void fail(std::error_code error, const std::string& message) {
  throw std::system_error(error, message);
}

// One datagram per record: UDP, or the local daemon's Unix socket.
class DatagramTransport final : public SyslogTransport {
 public:
  explicit DatagramTransport(const SyslogOptions& options)
      : local(options.transport == Transport::Local), timeout(options.timeout) {
    if (local) {
      destination = options.localPath;
      addresses.push_back(platform::unixDatagramAddress(options.localPath));
      return;
    }
    destination = options.host + ":" + std::to_string(options.port);
    addresses = platform::resolve(platform::SocketKind::Udp, options.host,
                                  options.port);
    if (addresses.empty()) {
      fail(std::make_error_code(std::errc::address_family_not_supported),
           "no usable address for syslog collector " + destination);
    }
  }

  void send(RecordBytes record, SystemTime /*now*/) override {
    platform::Deadline deadline(timeout);
    for (bool retried = false;; retried = true) {
      if (!socket.isOpen()) {
        connect(deadline);
      }
      std::size_t sent = 0;
      const std::error_code error =
          socket.sendAll(record.data, record.size, deadline, sent);
      if (!error) {
        return;
      }
      const bool refused = error == std::errc::connection_refused;
      if (!local && refused) {
        // The report of an earlier datagram that found nobody listening
        // takes this send's place; send once more, and when nobody listens
        // still, the datagram is lost, as UDP allows.
        if (retried) {
          return;
        }
        continue;
      }
      // A local daemon that restarted has a new socket at the same path.
      if (local && !retried &&
          (refused || error == std::errc::not_connected ||
           error == std::errc::no_such_file_or_directory)) {
        socket.close();
        continue;
      }
      fail(error, "cannot send to syslog collector " + destination);
    }
  }

  void flush() override {}

 private:
  void connect(platform::Deadline& deadline) {
    std::error_code error;
    for (const platform::SocketAddress& address : addresses) {
      error.clear();
      socket = platform::Socket::connect(address, deadline, error);
      if (!error) {
        return;
      }
    }
    fail(error, "cannot connect to syslog collector " + destination);
  }

  bool local;
  std::chrono::milliseconds timeout;
  // "host:port", or the socket's path, for error messages.
  std::string destination;
  std::vector<platform::SocketAddress> addresses;
  platform::Socket socket;
};

// RFC 5424 records over one TCP connection (RFC 6587), or over TLS on one
// (RFC 5425), each framed with octet counting, "LEN SP MSG". The frames of
// a run go out together, up to kRunBytes a send.
class OctetCountingTransport final : public SyslogTransport {
 public:
  explicit OctetCountingTransport(const SyslogOptions& options)
      : connector(options, false), timeout(options.timeout) {}

  void send(RecordBytes record, SystemTime now) override {
    char* start = record.data;
    *--start = ' ';
    std::size_t length = record.size;
    do {
      *--start = static_cast<char>('0' + length % 10);
      length /= 10;
    } while (length != 0);
    const std::size_t frameSize =
        static_cast<std::size_t>(record.data - start) + record.size;

    if (!holding) {
      transmit(start, frameSize, now);
      return;
    }
    if (!pending.empty() && pending.size() + frameSize > kRunBytes) {
      sendPending(now);
    }
    pending.append(start, frameSize);
    pendingSince = now;
  }

  // A run's frames go out together, in as few sends as kRunBytes allows.
  void beginRun() noexcept override { holding = true; }

  void endRun() override {
    holding = false;
    if (!pending.empty()) {
      sendPending(pendingSince);
    }
  }

  void flush() override {}

 private:
  // Frames kept within a run, sent at once; a failure reports them all, as
  // it would the one record of a send outside a run.
  void sendPending(SystemTime now) {
    try {
      transmit(pending.data(), pending.size(), now);
    } catch (...) {
      pending.clear();
      throw;
    }
    pending.clear();
  }

  // Whole frames to the collector, reconnecting once when the connection
  // has gone; after a reconnection they are all sent again, so a collector
  // may see a frame of a run twice.
  void transmit(const char* frames, std::size_t size, SystemTime now) {
    platform::Deadline deadline(timeout);
    // The record's own time paces the check, so that it costs no clock read;
    // a system clock stepped back only brings the next check forward.
    const auto sinceCheck = now - lastPeerCheck;
    if (stream && (sinceCheck >= kPeerCheckInterval ||
                   sinceCheck < SystemTime::duration::zero())) {
      lastPeerCheck = now;
      if (stream->peerClosed()) {
        stream.reset();
      }
    }
    for (bool reconnected = false;; reconnected = true) {
      if (!stream) {
        connect(deadline);
        lastPeerCheck = now;
      }
      bool started = false;
      const std::error_code error =
          stream->sendAll(frames, size, deadline, started);
      if (!error) {
        return;
      }
      const std::string detail = stream->failureDetail();
      // A collector too slow to take anything keeps its connection; after
      // part of a frame the stream is no longer framed, so the connection
      // goes.
      if (error == std::errc::timed_out) {
        if (started) {
          stream.reset();
        }
        fail(error,
             "timed out sending to syslog collector " + connector.name());
      }
      stream.reset();
      if (reconnected) {
        fail(error, "cannot send to syslog collector " + connector.name() +
                        (detail.empty() ? "" : " (" + detail + ")"));
      }
    }
  }

  void connect(platform::Deadline& deadline) {
    StreamConnector::Failure failure;
    stream = connector.connect(deadline, failure);
    if (!stream) {
      fail(failure.error, failure.message);
    }
  }

  StreamConnector connector;
  std::chrono::milliseconds timeout;
  std::unique_ptr<ByteStream> stream;
  SystemTime lastPeerCheck;
  bool holding = false;
  std::string pending;
  SystemTime pendingSince;
};

}  // namespace

std::unique_ptr<SyslogTransport> makeTransport(const SyslogOptions& options) {
  switch (options.transport) {
    case Transport::Udp:
    case Transport::Local:
      return std::make_unique<DatagramTransport>(options);
    case Transport::Tcp:
      return std::make_unique<OctetCountingTransport>(options);
    case Transport::Relp:
      return makeRelpTransport(options);
  }
  throw std::invalid_argument(
      "unknown syslog transport " +
      std::to_string(static_cast<int>(options.transport)));
}

}  // namespace tavik::sinks::detail
