// The TLS session's handshake: SSL_connect until the deadline, the reason
// when it fails, and over TLS 1.3 the collector's verdict on a client
// without a certificate.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstddef>
#include <string>
#include <system_error>

#include "tls_session.h"

namespace tavik::sinks::detail {

std::error_code TlsHandshake::run(platform::Deadline& deadline,
                                  const std::string& destination,
                                  std::string& message) {
  for (;;) {
    stream.link.error.clear();
    ERR_clear_error();
    const int result = SSL_connect(stream.session());
    if (result == 1) {
      stream.handshakeDone = true;
      if (stream.certificateRequested &&
          SSL_version(stream.session()) == TLS1_3_VERSION) {
        return awaitVerdict(deadline, destination, message);
      }
      return {};
    }
    const int reason = SSL_get_error(stream.session(), result);
    if (TlsStream::wantsSocket(reason)) {
      const std::error_code waited = stream.waitFor(reason, deadline);
      if (waited == std::errc::timed_out) {
        message = handshakeWith(destination) +
                  " did not finish in time (does it speak TLS there?)";
        return waited;
      }
      if (waited) {
        message = handshakeWith(destination) + " failed";
        return waited;
      }
      continue;
    }
    stream.failed = true;
    return failure(destination, message);
  }
}

int TlsHandshake::onCertificateRequest(SSL* ssl, X509** /*certificate*/,
                                       EVP_PKEY** /*key*/) {
  if (auto* session = static_cast<TlsStream*>(SSL_get_app_data(ssl))) {
    session->certificateRequested = true;
  }
  return 0;  // none to give
}

int TlsHandshake::onSessionTicket(SSL* ssl, SSL_SESSION* /*session*/) {
  if (auto* session = static_cast<TlsStream*>(SSL_get_app_data(ssl))) {
    session->ticketSeen = true;
  }
  return 0;  // not kept
}

std::string TlsHandshake::handshakeWith(const std::string& destination) {
  return "TLS handshake with syslog collector " + destination;
}

std::error_code TlsHandshake::failure(const std::string& destination,
                                      std::string& message) {
  if (const long verified = SSL_get_verify_result(stream.session());
      verified != X509_V_OK) {
    ERR_clear_error();
    message = "syslog collector " + destination + " failed TLS verification: " +
              X509_verify_cert_error_string(verified);
    return std::make_error_code(std::errc::permission_denied);
  }
  std::string why = takeOpensslReason();
  if (why.empty()) {
    why = stream.link.error ? stream.link.error.message()
                            : "the connection closed during the handshake";
  }
  if (stream.certificateRequested) {
    why += TlsStream::kNoClientCertificate;
  }
  message = handshakeWith(destination) + " failed: " + why;
  return std::make_error_code(std::errc::protocol_error);
}

std::error_code TlsHandshake::awaitVerdict(platform::Deadline& deadline,
                                           const std::string& destination,
                                           std::string& message) {
  platform::Deadline verdict(kVerdictWait);
  if (verdict.get() > deadline.get()) {
    verdict = deadline;
  }
  std::array<char, 256> scratch{};
  for (;;) {
    stream.link.error.clear();
    ERR_clear_error();
    std::size_t got = 0;
    const int result =
        SSL_read_ex(stream.session(), scratch.data(), scratch.size(), &got);
    if (result == 1 || stream.ticketSeen) {
      return {};  // the session stands
    }
    const int reason = SSL_get_error(stream.session(), result);
    if (!TlsStream::wantsSocket(reason)) {
      const std::error_code error = stream.failure(reason);
      message = handshakeWith(destination) + " failed: " + stream.detail;
      return error;
    }
    const std::error_code waited = stream.waitFor(reason, verdict);
    if (waited == std::errc::timed_out) {
      return {};  // no word against it
    }
    if (waited) {
      message = handshakeWith(destination) + " failed";
      return waited;
    }
  }
}

}  // namespace tavik::sinks::detail
