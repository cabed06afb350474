// The TLS session's stream: OpenSSL reads and writes through a BIO of our
// own over the platform socket, so that every send goes through the same
// non-blocking, SIGPIPE-free path as a plain connection does.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "tls_session.h"

namespace tavik::sinks::detail {
namespace {

int clampToInt(std::size_t size) noexcept {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                  : static_cast<int>(size);
}

int linkWrite(BIO* bio, const char* data, int size) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t sent = 0;
  link->error =
      link->socket.sendSome(data, static_cast<std::size_t>(size), sent);
  if (link->error) {
    return -1;
  }
  if (sent == 0) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return clampToInt(sent);
}

int linkRead(BIO* bio, char* data, int size) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t got = 0;
  link->error =
      link->socket.receiveSome(data, static_cast<std::size_t>(size), got);
  if (link->error) {
    return -1;
  }
  if (got == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return clampToInt(got);
}

long linkControl(BIO* /*bio*/, int command, long /*number*/,
                 void* /*pointer*/) {
  // Writes are never buffered in the BIO, so a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int linkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never freed: a sink that outlives static destruction may
// still close its session.
const BIO_METHOD* linkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                    "tavik socket");
    if (made == nullptr || BIO_meth_set_write(made, linkWrite) != 1 ||
        BIO_meth_set_read(made, linkRead) != 1 ||
        BIO_meth_set_ctrl(made, linkControl) != 1 ||
        BIO_meth_set_create(made, linkCreate) != 1) {
      throw std::system_error(
          std::make_error_code(std::errc::not_enough_memory),
          "cannot set up OpenSSL: " + takeOpensslReason());
    }
    return made;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(platform::Socket socket, SSL_CTX* context)
    : link{std::move(socket), {}}, ssl(SSL_new(context)) {
  BIO* bio = ssl ? BIO_new(linkMethod()) : nullptr;
  if (bio == nullptr) {
    throw std::system_error(
        std::make_error_code(std::errc::not_enough_memory),
        "cannot start a TLS session: " + takeOpensslReason());
  }
  BIO_set_data(bio, &link);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO
  SSL_set_app_data(ssl.get(), this);
  SSL_set_connect_state(ssl.get());
}

TlsStream::~TlsStream() {
  // What the collector sent and nobody read (a TLS 1.3 server's session
  // tickets) is read first: a socket closed with unread bytes ends with a
  // reset, and a collector may then drop records it had not read yet.
  if (handshakeDone && !failed && !peerClosed()) {
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }
}

std::error_code TlsStream::sendAll(const char* data, std::size_t size,
                                   platform::Deadline& deadline,
                                   bool& started) noexcept {
  started = false;
  std::size_t done = 0;
  while (done < size) {
    link.error.clear();
    ERR_clear_error();
    std::size_t written = 0;
    const int result =
        SSL_write_ex(ssl.get(), data + done, size - done, &written);
    // Even a write that fails may have put part of a TLS record out.
    started = true;
    if (result == 1) {
      done += written;
      continue;
    }
    const int reason = SSL_get_error(ssl.get(), result);
    if (!wantsSocket(reason)) {
      return failure(reason);
    }
    // OpenSSL wants the same call repeated once the socket is ready.
    if (const std::error_code waited = waitFor(reason, deadline)) {
      return waited;
    }
  }
  return {};
}

std::error_code TlsStream::receive(char* data, std::size_t size,
                                   platform::Deadline* deadline,
                                   std::size_t& got) noexcept {
  got = 0;
  for (;;) {
    link.error.clear();
    ERR_clear_error();
    const int result = SSL_read_ex(ssl.get(), data, size, &got);
    if (result == 1) {
      return {};
    }
    got = 0;
    const int reason = SSL_get_error(ssl.get(), result);
    if (!wantsSocket(reason)) {
      return failure(reason);
    }
    if (deadline == nullptr) {
      return {};
    }
    if (const std::error_code waited = waitFor(reason, *deadline)) {
      return waited;
    }
  }
}

bool TlsStream::peerClosed() noexcept {
  // Reading is the only way to see a close_notify or an alert behind the
  // session tickets a TLS 1.3 server sends after the handshake.
  std::array<char, 512> scratch{};
  for (;;) {
    std::size_t got = 0;
    if (receive(scratch.data(), scratch.size(), nullptr, got)) {
      return true;
    }
    if (got == 0) {
      return false;
    }
  }
}

std::error_code TlsStream::waitFor(
    int reason, platform::Deadline& deadline) const noexcept {
  return link.socket.wait(reason == SSL_ERROR_WANT_READ
                              ? platform::Socket::Ready::Read
                              : platform::Socket::Ready::Write,
                          deadline);
}

std::error_code TlsStream::failure(int reason) noexcept {
  failed = true;
  std::error_code code = link.error;
  try {
    if (!code && reason != SSL_ERROR_ZERO_RETURN &&
        reason != SSL_ERROR_SYSCALL) {
      code = std::make_error_code(std::errc::protocol_error);
      detail = takeOpensslReason();
    }
    if (certificateRequested) {
      code = std::make_error_code(std::errc::protocol_error);
      detail +=
          detail.empty() ? kNoClientCertificate + 2 : kNoClientCertificate;
    }
  } catch (...) {  // no memory for the text: the code still tells
  }
  ERR_clear_error();
  return code ? code : std::make_error_code(std::errc::connection_reset);
}

}  // namespace tavik::sinks::detail
