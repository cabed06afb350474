#ifndef TAVIK_SINKS_TLS_SESSION_H
#define TAVIK_SINKS_TLS_SESSION_H

// A TLS session with OpenSSL over a connected socket, for TlsClient
// (tls_openssl.cpp): the stream that sends and receives through it
// (TlsStream, tls_stream.cpp) and its handshake (TlsHandshake,
// tls_handshake.cpp). Built only with TAVIK_SINKS_TLS.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include "byte_stream.h"
#include "platform/socket.h"

namespace tavik::sinks::detail {

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// OpenSSL's reason for the latest error queued on this thread, or "" when
// there is none; empties the queue.
std::string takeOpensslReason();

// The socket under a session, and the error of its last call, which OpenSSL
// itself does not keep.
struct SocketLink {
  platform::Socket socket;
  std::error_code error;
};

// One TLS session over a connected socket, set up by TlsHandshake: sends
// and receives through OpenSSL, waiting on the socket for what OpenSSL asks
// for until the caller's deadline. A failure is kept (failureDetail() tells
// OpenSSL's reason) and ends the session's use; the destructor reads what
// has arrived, then sends a close_notify when the socket takes it at once,
// and never waits. Owns the socket and the session; one thread at a time.
class TlsStream final : public ByteStream {
 public:
  TlsStream(platform::Socket socket, SSL_CTX* context);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream(TlsStream&&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  TlsStream& operator=(TlsStream&&) = delete;

  [[nodiscard]] SSL* session() const noexcept { return ssl.get(); }

  std::error_code sendAll(const char* data, std::size_t size,
                          platform::Deadline& deadline,
                          bool& started) noexcept override;
  std::error_code receive(char* data, std::size_t size,
                          platform::Deadline* deadline,
                          std::size_t& got) noexcept override;
  [[nodiscard]] bool peerClosed() noexcept override;

  [[nodiscard]] std::string failureDetail() const override { return detail; }

 private:
  friend class TlsHandshake;

  static bool wantsSocket(int reason) noexcept {
    return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
  }

  // Waits until the socket is ready for what OpenSSL asked for.
  std::error_code waitFor(int reason,
                          platform::Deadline& deadline) const noexcept;

  std::error_code failure(int reason) noexcept;

  static constexpr const char* kNoClientCertificate =
      "; the collector asked for a client certificate, and none is set";

  SocketLink link;
  std::unique_ptr<SSL, SslFree> ssl;
  std::string detail;
  bool handshakeDone = false;
  bool failed = false;
  // Set by TlsHandshake's callbacks, from inside OpenSSL.
  bool certificateRequested = false;
  bool ticketSeen = false;
};

// Sets up a TlsStream's session (SSL_connect until the deadline) and says,
// when it fails, why: the collector's certificate, OpenSSL's reason, or a
// collector that asked for a client certificate. Over TLS 1.3 such a
// collector refuses only after the client's side of the handshake has
// ended, so its verdict is awaited before any record is sent. Used once,
// on the thread that made the stream.
class TlsHandshake {
 public:
  explicit TlsHandshake(TlsStream& session) : stream(session) {}

  // Returns no error once the session is up, or the error and a message
  // naming destination and the reason.
  std::error_code run(platform::Deadline& deadline,
                      const std::string& destination, std::string& message);

  // Called by OpenSSL when the collector asks for a client certificate and
  // none is set: over TLS 1.3 the refusal that follows comes after the
  // handshake, and may be lost with the connection, so it is noted here.
  static int onCertificateRequest(SSL* ssl, X509** certificate, EVP_PKEY** key);

  // Called by OpenSSL for each session ticket the collector sends: a TLS 1.3
  // server sends them once it has taken the client's side of the
  // handshake, and a refusal instead of them.
  static int onSessionTicket(SSL* ssl, SSL_SESSION* session);

 private:
  // The start of every message about the handshake.
  static std::string handshakeWith(const std::string& destination);

  // Why the handshake failed, once OpenSSL gave up on it.
  std::error_code failure(const std::string& destination, std::string& message);

  // Plain syslog never hears an answer, so records sent before a refusal
  // would be lost unseen: a session ticket accepts, an alert or a close
  // refuses, and silence for kVerdictWait (or until the deadline) accepts.
  std::error_code awaitVerdict(platform::Deadline& deadline,
                               const std::string& destination,
                               std::string& message);

  static constexpr std::chrono::milliseconds kVerdictWait{1000};

  TlsStream& stream;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_TLS_SESSION_H
