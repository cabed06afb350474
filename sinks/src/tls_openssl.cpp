// TLS with OpenSSL (1.1.1 or newer). The session reads and writes through a
// BIO of our own over the platform socket, so that every send goes through
// the same non-blocking, SIGPIPE-free path as a plain connection does.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tls_client.h"

namespace tavik::sinks::detail {
namespace {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// OpenSSL's reason for the latest error queued on this thread, or "" when
// there is none; empties the queue.
std::string takeOpensslReason() {
  const unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    if (const char* text = ERR_reason_error_string(code); text != nullptr) {
      reason = text;
    } else {
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      reason = buffer.data();
    }
  }
  ERR_clear_error();
  return reason;
}

// The socket under a session, and the error of its last call, which OpenSSL
// itself does not keep.
struct SocketLink {
  platform::Socket socket;
  std::error_code error;
};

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

// One TLS session over a connected socket, set up by TlsHandshake: sends
// and receives through OpenSSL, waiting on the socket for what OpenSSL asks
// for until the caller's deadline. A failure is kept (failureDetail() tells
// OpenSSL's reason) and ends the session's use; the destructor reads what
// has arrived, then sends a close_notify when the socket takes it at once,
// and never waits. Owns the socket and the session; one thread at a time.
class TlsStream final : public ByteStream {
 public:
  TlsStream(platform::Socket socket, SSL_CTX* context)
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

  ~TlsStream() override {
    // What the collector sent and nobody read (a TLS 1.3 server's session
    // tickets) is read first: a socket closed with unread bytes ends with a
    // reset, and a collector may then drop records it had not read yet.
    if (handshakeDone && !failed && !peerClosed()) {
      ERR_clear_error();
      SSL_shutdown(ssl.get());
      ERR_clear_error();
    }
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream(TlsStream&&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  TlsStream& operator=(TlsStream&&) = delete;

  [[nodiscard]] SSL* session() const noexcept { return ssl.get(); }

  std::error_code sendAll(const char* data, std::size_t size,
                          platform::Deadline& deadline,
                          bool& started) noexcept override {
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

  std::error_code receive(char* data, std::size_t size,
                          platform::Deadline* deadline,
                          std::size_t& got) noexcept override {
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

  [[nodiscard]] bool peerClosed() noexcept override {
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

  [[nodiscard]] std::string failureDetail() const override { return detail; }

 private:
  friend class TlsHandshake;

  static bool wantsSocket(int reason) noexcept {
    return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
  }

  // Waits until the socket is ready for what OpenSSL asked for.
  std::error_code waitFor(int reason,
                          platform::Deadline& deadline) const noexcept {
    return link.socket.wait(reason == SSL_ERROR_WANT_READ
                                ? platform::Socket::Ready::Read
                                : platform::Socket::Ready::Write,
                            deadline);
  }

  std::error_code failure(int reason) noexcept {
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
                      const std::string& destination, std::string& message) {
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

  // Called by OpenSSL when the collector asks for a client certificate and
  // none is set: over TLS 1.3 the refusal that follows comes after the
  // handshake, and may be lost with the connection, so it is noted here.
  static int onCertificateRequest(SSL* ssl, X509** /*certificate*/,
                                  EVP_PKEY** /*key*/) {
    if (auto* session = static_cast<TlsStream*>(SSL_get_app_data(ssl))) {
      session->certificateRequested = true;
    }
    return 0;  // none to give
  }

  // Called by OpenSSL for each session ticket the collector sends: a TLS 1.3
  // server sends them once it has taken the client's side of the
  // handshake, and a refusal instead of them.
  static int onSessionTicket(SSL* ssl, SSL_SESSION* /*session*/) {
    if (auto* session = static_cast<TlsStream*>(SSL_get_app_data(ssl))) {
      session->ticketSeen = true;
    }
    return 0;  // not kept
  }

 private:
  // The start of every message about the handshake.
  static std::string handshakeWith(const std::string& destination) {
    return "TLS handshake with syslog collector " + destination;
  }

  // Why the handshake failed, once OpenSSL gave up on it.
  std::error_code failure(const std::string& destination,
                          std::string& message) {
    if (const long verified = SSL_get_verify_result(stream.session());
        verified != X509_V_OK) {
      ERR_clear_error();
      message = "syslog collector " + destination +
                " failed TLS verification: " +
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

  // Plain syslog never hears an answer, so records sent before a refusal
  // would be lost unseen: a session ticket accepts, an alert or a close
  // refuses, and silence for kVerdictWait (or until the deadline) accepts.
  std::error_code awaitVerdict(platform::Deadline& deadline,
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

  static constexpr std::chrono::milliseconds kVerdictWait{1000};

  TlsStream& stream;
};

// OpenSSL reports a file it cannot open as "system lib"; the OS says why.
void mustOpen(const char* what, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::system_error(
        errno, std::generic_category(),
        "cannot open the TLS " + std::string(what) + " \"" + path + "\"");
  }
  std::fclose(file);
}

std::system_error cannotLoad(const char* what, const std::string& path) {
  return {std::make_error_code(std::errc::io_error),
          "cannot load the TLS " + std::string(what) + " \"" + path +
              "\": " + takeOpensslReason()};
}

// The authorities the collector's certificate must chain to, or no check.
void loadTrust(SSL_CTX* ssl, const TlsOptions& options) {
  if (!options.verifyPeer) {
    SSL_CTX_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (options.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ssl) != 1) {
      throw cannotLoad("default certificate store", "");
    }
    return;
  }
  mustOpen("CA file", options.caFile);
  if (SSL_CTX_load_verify_locations(ssl, options.caFile.c_str(), nullptr) !=
      1) {
    throw cannotLoad("CA file", options.caFile);
  }
}

// The certificate the client shows when asked; without one, a request for
// it is noted (TlsHandshake::onCertificateRequest).
void loadClientCertificate(SSL_CTX* ssl, const TlsOptions& options) {
  if (options.certFile.empty()) {
    SSL_CTX_set_client_cert_cb(ssl, TlsHandshake::onCertificateRequest);
    return;
  }
  const std::string& keyFile =
      options.keyFile.empty() ? options.certFile : options.keyFile;
  mustOpen("certificate file", options.certFile);
  mustOpen("key file", keyFile);
  if (SSL_CTX_use_certificate_chain_file(ssl, options.certFile.c_str()) != 1) {
    throw cannotLoad("certificate file", options.certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ssl, keyFile.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    throw cannotLoad("key file", keyFile);
  }
  if (SSL_CTX_check_private_key(ssl) != 1) {
    throw cannotLoad("key file (it does not match the certificate)", keyFile);
  }
}

}  // namespace

struct TlsClient::Context {
  std::unique_ptr<SSL_CTX, SslContextFree> ssl;
  std::string serverName;
  bool nameIsAddress = false;
  bool verifyPeer = true;
};

TlsClient::TlsClient(const TlsOptions& options, const std::string& host)
    : context(std::make_unique<Context>()) {
  if (!options.keyFile.empty() && options.certFile.empty()) {
    throw std::invalid_argument("TLS keyFile \"" + options.keyFile +
                                "\" is set without a certFile");
  }
  ERR_clear_error();
  context->ssl.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* const ssl = context->ssl.get();
  if (ssl == nullptr ||
      SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                            "cannot set up TLS: " + takeOpensslReason());
  }
  loadTrust(ssl, options);
  loadClientCertificate(ssl, options);
  // Session tickets are only watched for, to tell that a TLS 1.3 collector
  // took the handshake; the sessions are not resumed.
  SSL_CTX_set_session_cache_mode(
      ssl, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ssl, TlsHandshake::onSessionTicket);
  context->verifyPeer = options.verifyPeer;
  context->serverName = options.serverName.empty() ? host : options.serverName;
  // An IP address is checked against the certificate's addresses, and sent
  // in no server name indication, which takes DNS names only.
  X509_VERIFY_PARAM* probe = X509_VERIFY_PARAM_new();
  context->nameIsAddress =
      probe != nullptr &&
      X509_VERIFY_PARAM_set1_ip_asc(probe, context->serverName.c_str()) == 1;
  X509_VERIFY_PARAM_free(probe);
  ERR_clear_error();
}

TlsClient::~TlsClient() = default;

std::unique_ptr<ByteStream> TlsClient::handshake(platform::Socket socket,
                                                 platform::Deadline& deadline,
                                                 const std::string& destination,
                                                 std::error_code& error,
                                                 std::string& message) const {
  auto stream =
      std::make_unique<TlsStream>(std::move(socket), context->ssl.get());
  SSL* const ssl = stream->session();
  const char* const name = context->serverName.c_str();
  bool named = true;
  if (!context->nameIsAddress) {
    named = SSL_set_tlsext_host_name(ssl, name) == 1;
  }
  if (context->verifyPeer) {
    if (context->nameIsAddress) {
      named = named &&
              X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = named && SSL_set1_host(ssl, name) == 1;
    }
  }
  if (!named) {
    error = std::make_error_code(std::errc::invalid_argument);
    message = "cannot check the TLS name \"" + context->serverName +
              "\" of syslog collector " + destination + ": " +
              takeOpensslReason();
    return nullptr;
  }
  error = TlsHandshake(*stream).run(deadline, destination, message);
  if (error) {
    return nullptr;
  }
  return stream;
}

}  // namespace tavik::sinks::detail
