// SyslogSink beside the least a syslog sender can do: the same record,
// formatted once in advance, handed to the kernel with one send() per record
// on a connected socket, or to OpenSSL with one SSL_write() per record on a
// TLS session. All send to listeners that the benchmark opens on 127.0.0.1:
// a UDP socket that nobody reads; TCP and TLS listeners whose connections a
// thread each drains and throws away; and a RELP listener that answers every
// frame as rsyslog's imrelp does, one "rsp" with its transaction number each,
// and one that answers in bulk. RELP is measured against the plain TCP sink
// (a record at most twice its time; runs of records, pipelined, at least
// 0.8x its throughput), the rest against their baselines. bench/ratios.py
// prints the ratios; every benchmark also reports operator new calls per
// record, which must stay at zero.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "measure.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::sinks::bench {
namespace {

using common::bench::measure;

using common::LogLevel;

// 64 bytes.
constexpr std::string_view kMessage =
    "request GET /api/v1/item served in 42 ms with status 200 (cache)";
static_assert(kMessage.size() == 64);

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket of the type bound to 127.0.0.1 on a port the kernel picks.
int boundSocket(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("cannot bind a discard socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Runs serve(connection) on a thread of its own for each connection that
// the TCP listener takes, and closes the connection after it.
std::uint16_t listenTcp(std::function<void(int)> serve) {
  std::uint16_t port = 0;
  const int listener = boundSocket(SOCK_STREAM, port);
  if (::listen(listener, 16) != 0) {
    fail("cannot listen");
  }
  std::thread([listener, serve = std::move(serve)] {
    for (;;) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) {
        continue;
      }
      std::thread([connection, serve] {
        serve(connection);
        ::close(connection);
      }).detach();
    }
  }).detach();
  return port;
}

// Between bursts of reading, a listener sleeps rather than waiting in
// recv(), so that no send pays for waking the reader and the cost of a send
// does not depend on how the two threads interleave.
constexpr std::chrono::microseconds kDrainPause{200};

void drain(int connection) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got =
        ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
      return;
    }
    if (got < 0) {
      std::this_thread::sleep_for(kDrainPause);
    }
  }
}

// Appends to `answers` the answer imrelp gives to the frame at input[at]
// and moves at past the frame; false when the frame has not all arrived.
// Allocates nothing once `answers` has grown, so that the listener's own
// work stays small beside the sender's.
bool answerFrame(std::string_view input, std::size_t& at,
                 std::string& answers) {
  const std::size_t space1 = input.find(' ', at);
  const std::size_t space2 =
      space1 == std::string::npos ? space1 : input.find(' ', space1 + 1);
  const std::size_t lengthEnd = space2 == std::string::npos
                                    ? space2
                                    : input.find_first_of(" \n", space2 + 1);
  if (lengthEnd == std::string::npos) {
    return false;
  }
  const std::size_t length = std::strtoul(&input[space2 + 1], nullptr, 10);
  const std::size_t end = (length == 0 ? lengthEnd : lengthEnd + 1) + length;
  if (end >= input.size()) {
    return false;
  }
  answers.append(input.substr(at, space1 - at));  // the transaction
  const std::string_view command =
      input.substr(space1 + 1, space2 - space1 - 1);
  if (command == "open") {
    const std::string_view offers =
        "200 OK\nrelp_version=0\nrelp_software=syslog_bench\n"
        "commands=syslog";
    answers += " rsp ";
    answers += std::to_string(offers.size());
    answers += ' ';
    answers += offers;
  } else if (command == "close") {
    answers += " rsp 0";
  } else {
    answers += " rsp 6 200 OK";
  }
  answers += '\n';
  at = end + 1;
  return true;
}

// Answers RELP as imrelp does (as strace shows it): it waits for data and
// wakes as soon as some comes, then answers "open" with its offers, each
// "syslog" with "TXNR rsp 6 200 OK" in a send() of its own as soon as the
// frame is read, and "close" with an empty "rsp". In bulk, it answers as a
// collector that batches its answers would, every frame that one read
// brought in one send(), to show what the sender costs when the collector's
// answers do not set the pace. In bulk it also reads as drain() does, with
// pauses between bursts instead of a wait in recv(), so that the sender
// pays for waking it no more than the TCP sender pays for waking drain():
// the pauses are short, so that the sender's window does not fill while it
// sleeps.
constexpr std::chrono::microseconds kAnswerPause{20};

void answerRelp(int connection, bool inBulk) {
  std::vector<char> buffer(1 << 20);
  std::string input;
  std::string answers;
  const auto sendAnswers = [&] {
    if (answers.empty()) {
      return true;
    }
    // imrelp corks the socket around each answer, which pushes it out at
    // once when it uncorks.
    int cork = 1;
    if (!inBulk) {
      ::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
    const bool sent =
        ::send(connection, answers.data(), answers.size(), MSG_NOSIGNAL) >= 0;
    cork = 0;
    if (!inBulk) {
      ::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
    answers.clear();
    return sent;
  };
  if (inBulk) {
    // The kernel would otherwise let a 20 us pause run to 70 us or more.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
  }
  for (;;) {
    const ssize_t got = ::recv(connection, buffer.data(), buffer.size(),
                               inBulk ? MSG_DONTWAIT : 0);
    if (got < 0 && inBulk && errno == EAGAIN) {
      std::this_thread::sleep_for(kAnswerPause);
      continue;
    }
    if (got <= 0) {
      return;
    }
    input.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (answerFrame(input, at, answers)) {
      if (!inBulk && !sendAnswers()) {
        return;
      }
    }
    input.erase(0, at);
    if (!sendAnswers()) {
      return;
    }
  }
}

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

[[noreturn]] void failTls(const char* what) {
  throw std::runtime_error(std::string(what) + ": " +
                           ERR_error_string(ERR_get_error(), nullptr));
}

// A server context with a self-signed P-256 certificate made in memory.
SslContext serverContext() {
  SslContext context(SSL_CTX_new(TLS_server_method()));
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  if (!context || key == nullptr || certificate == nullptr) {
    failTls("cannot make the listener's certificate");
  }
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24L * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("syslog_bench"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  if (X509_sign(certificate, key, EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.get(), certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
    failTls("cannot use the listener's certificate");
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// Completes the handshake, then reads and throws away, as drain() does.
void drainTls(int connection, SSL_CTX* context) {
  const Ssl ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), connection);
  if (SSL_accept(ssl.get()) != 1) {
    return;
  }
  ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) | O_NONBLOCK);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int got =
        SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (got > 0) {
      continue;
    }
    if (SSL_get_error(ssl.get(), got) != SSL_ERROR_WANT_READ) {
      return;
    }
    std::this_thread::sleep_for(kDrainPause);
  }
}

// The listeners, open for the whole run.
struct Listeners {
  Listeners() : tlsContext(serverContext()) {
    // The TLS listener and baseline write through OpenSSL's own socket BIO,
    // with write(2): a client gone before the listener sent its session
    // tickets must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    boundSocket(SOCK_DGRAM,
                udpPort);  // never read: datagrams pile up, then drop
    tcpPort = listenTcp(drain);
    relpPort = listenTcp([](int fd) { answerRelp(fd, false); });
    relpBulkPort = listenTcp([](int fd) { answerRelp(fd, true); });
    tlsPort = listenTcp(
        [context = tlsContext.get()](int fd) { drainTls(fd, context); });
  }
  SslContext tlsContext;
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;
  std::uint16_t relpPort = 0;
  std::uint16_t relpBulkPort = 0;
  std::uint16_t tlsPort = 0;
};

const Listeners& discard() {
  static const Listeners listeners;
  return listeners;
}

SyslogOptions options(Transport transport) {
  SyslogOptions result;
  result.transport = transport;
  switch (transport) {
    case Transport::Udp:
      result.port = discard().udpPort;
      break;
    case Transport::Relp:
      result.port = discard().relpPort;
      break;
    default:
      result.port = discard().tcpPort;
  }
  result.hostname = "bench-host.example";
  result.appName = "syslog_bench";
  result.procId = "4242";
  return result;
}

// Over TLS: the listener's certificate is its own, unknown to the sink, and
// verification costs only at the handshake, not per record.
SyslogOptions tlsOptions() {
  SyslogOptions result = options(Transport::Tcp);
  result.port = discard().tlsPort;
  TlsOptions tls;
  tls.verifyPeer = false;
  result.tls = tls;
  return result;
}

// The record as the sink sends it, without the octet count for UDP.
std::string formattedRecord(Transport transport) {
  const SyslogOptions o = options(transport);
  std::string record = "<14>1 2026-12-11T15:43:24.123456Z " + o.hostname + " " +
                       o.appName + " " + o.procId + " - - " +
                       std::string(kMessage);
  if (transport == Transport::Udp) {
    return record;
  }
  return std::to_string(record.size()) + " " + record;
}

void baseline(benchmark::State& state, Transport transport) {
  const std::string record = formattedRecord(transport);
  const bool tcp = transport == Transport::Tcp;
  const int fd =
      ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  const sockaddr_in address =
      loopback(tcp ? discard().tcpPort : discard().udpPort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    fail("cannot connect");
  }
  measure(state, [&] {
    if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size())) {
      fail("send");
    }
  });
  ::close(fd);
}

// The least RELP with a window of 128 can cost: the frame formatted in
// advance but for its transaction number, one send() each, and the answers
// read without waiting once half the window awaits them (or waiting when
// all of it does), counted, not parsed.
void baselineRelp(benchmark::State& state) {
  constexpr std::size_t kWindow = 128;
  const std::string record = formattedRecord(Transport::Udp);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(discard().relpPort);
  const int noDelay = 1;  // as the sink: answers are awaited
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) !=
          0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    fail("cannot connect");
  }
  const std::string offers =
      "relp_version=0\nrelp_software=bench\ncommands=syslog";
  const std::string open =
      "1 open " + std::to_string(offers.size()) + " " + offers + "\n";
  std::array<char, 4096> answers{};
  if (::send(fd, open.data(), open.size(), MSG_NOSIGNAL) < 0 ||
      ::recv(fd, answers.data(), answers.size(), 0) <= 0) {
    fail("cannot open a RELP session");
  }
  const std::string tail =
      " syslog " + std::to_string(record.size()) + " " + record + "\n";
  std::string frame;
  std::uint64_t txnr = 1;
  std::size_t awaiting = 0;
  const auto takeAnswers = [&](int flags) {
    const ssize_t got = ::recv(fd, answers.data(), answers.size(), flags);
    for (ssize_t i = 0; i < got; ++i) {
      awaiting -= answers[static_cast<std::size_t>(i)] == '\n' ? 1 : 0;
    }
  };
  frame.reserve(tail.size() + 20);
  measure(state, [&] {
    while (awaiting == kWindow) {
      takeAnswers(0);
    }
    frame = std::to_string(++txnr);
    frame += tail;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
      fail("send");
    }
    if (++awaiting > kWindow / 2) {
      takeAnswers(MSG_DONTWAIT);
    }
  });
  ::close(fd);
}

// One SSL_write() per record of the octet-counted frame, on a session with
// the same listener, cipher and blocking-free socket as the sink's.
void baselineTls(benchmark::State& state) {
  const std::string record = formattedRecord(Transport::Tcp);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(discard().tlsPort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    fail("cannot connect");
  }
  const SslContext context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  const Ssl ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    failTls("cannot start TLS");
  }
  const int size = static_cast<int>(record.size());
  measure(state, [&] {
    if (SSL_write(ssl.get(), record.data(), size) != size) {
      failTls("SSL_write");
    }
  });
  ::close(fd);
}

void run(benchmark::State& state, const SyslogOptions& settings) {
  SyslogSink syslog(settings);
  common::ILogSink* target = &syslog;
  benchmark::DoNotOptimize(target);
  target->write(LogLevel::Info, kMessage);  // connects, sizes its buffers
  syslog.flush();
  measure(state, [&] { target->write(LogLevel::Info, kMessage); });
  syslog.flush();
}

void sink(benchmark::State& state, Transport transport) {
  run(state, options(transport));
}

// Runs of 64 records, as the background thread hands them to a sink; one
// iteration is one record.
void runs(benchmark::State& state, const SyslogOptions& settings) {
  constexpr std::size_t kRun = 64;
  SyslogSink syslog(settings);
  std::array<tavik::Record, kRun> records{};
  for (tavik::Record& record : records) {
    record = tavik::recordNow(LogLevel::Info, kMessage);
  }
  syslog.write(tavik::Records(records.data(), kRun));  // connects
  syslog.flush();
  std::size_t left = 0;
  measure(state, [&] {
    if (left == 0) {
      syslog.write(tavik::Records(records.data(), kRun));
      left = kRun;
    }
    --left;
  });
  syslog.flush();
}

void BM_Baseline_Udp(benchmark::State& state) {
  baseline(state, Transport::Udp);
}
void BM_SyslogSink_Udp(benchmark::State& state) { sink(state, Transport::Udp); }
void BM_Baseline_Tcp(benchmark::State& state) {
  baseline(state, Transport::Tcp);
}
void BM_SyslogSink_Tcp(benchmark::State& state) { sink(state, Transport::Tcp); }
void BM_SyslogSink_Relp(benchmark::State& state) {
  sink(state, Transport::Relp);
}
void BM_Baseline_Relp(benchmark::State& state) { baselineRelp(state); }
void BM_Baseline_Tls(benchmark::State& state) { baselineTls(state); }
void BM_SyslogSink_Tcp_Runs(benchmark::State& state) {
  runs(state, options(Transport::Tcp));
}
void BM_SyslogSink_Relp_Runs(benchmark::State& state) {
  runs(state, options(Transport::Relp));
}
void BM_SyslogSink_RelpBulk_Runs(benchmark::State& state) {
  SyslogOptions settings = options(Transport::Relp);
  settings.port = discard().relpBulkPort;
  runs(state, settings);
}
void BM_SyslogSink_Tls(benchmark::State& state) { run(state, tlsOptions()); }

BENCHMARK(BM_Baseline_Udp);
BENCHMARK(BM_SyslogSink_Udp);
BENCHMARK(BM_Baseline_Tcp);
BENCHMARK(BM_SyslogSink_Tcp);
BENCHMARK(BM_Baseline_Relp);
BENCHMARK(BM_SyslogSink_Relp);
BENCHMARK(BM_Baseline_Tls);
BENCHMARK(BM_SyslogSink_Tls);
BENCHMARK(BM_SyslogSink_Tcp_Runs);
BENCHMARK(BM_SyslogSink_Relp_Runs);
BENCHMARK(BM_SyslogSink_RelpBulk_Runs);

}  // namespace
}  // namespace tavik::sinks::bench

BENCHMARK_MAIN();
