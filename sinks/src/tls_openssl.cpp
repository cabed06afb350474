// TLS with OpenSSL (1.1.1 or newer): the client's context, with the
// authorities it trusts and its own certificate, and the session each
// handshake starts over a connected socket (tls_session.h).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "tls_client.h"
#include "tls_session.h"

namespace tavik::sinks::detail {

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

namespace {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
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
