// SyslogSink beside the least a syslog sender can do: the same record,
// formatted once in advance, handed to the kernel with one send() per record
// on a connected socket. Both send to discard sockets that the benchmark
// opens on 127.0.0.1: a UDP socket that nobody reads, and a TCP listener whose
// connections a thread each drains and throws away. bench/ratios.py prints the
// ratios; every benchmark also reports operator new calls per record, which
// must stay at zero.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The discard sockets, open for the whole run.
struct Discard {
  Discard() {
    boundSocket(SOCK_DGRAM,
                udpPort);  // never read: datagrams pile up, then drop
    const int listener = boundSocket(SOCK_STREAM, tcpPort);
    if (::listen(listener, 16) != 0) {
      fail("cannot listen");
    }
    std::thread([listener] {
      for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
          continue;
        }
        // Drains in bursts and sleeps between them rather than waiting in
        // recv(), so that no send pays for waking the reader and the cost
        // of a send does not depend on how the two threads interleave.
        std::thread([connection] {
          std::vector<char> buffer(1 << 20);
          for (;;) {
            const ssize_t got =
                ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
              break;
            }
            if (got < 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          }
          ::close(connection);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;
};

const Discard& discard() {
  static const Discard sockets;
  return sockets;
}

SyslogOptions options(Transport transport) {
  SyslogOptions result;
  result.transport = transport;
  result.port =
      transport == Transport::Tcp ? discard().tcpPort : discard().udpPort;
  result.hostname = "bench-host.example";
  result.appName = "syslog_bench";
  result.procId = "4242";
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

void sink(benchmark::State& state, Transport transport) {
  SyslogSink syslog(options(transport));
  common::ILogSink* target = &syslog;
  benchmark::DoNotOptimize(target);
  target->write(LogLevel::Info, kMessage);  // connects, sizes its buffer
  measure(state, [&] { target->write(LogLevel::Info, kMessage); });
}

void BM_Baseline_Udp(benchmark::State& state) {
  baseline(state, Transport::Udp);
}
void BM_SyslogSink_Udp(benchmark::State& state) { sink(state, Transport::Udp); }
void BM_Baseline_Tcp(benchmark::State& state) {
  baseline(state, Transport::Tcp);
}
void BM_SyslogSink_Tcp(benchmark::State& state) { sink(state, Transport::Tcp); }

BENCHMARK(BM_Baseline_Udp);
BENCHMARK(BM_SyslogSink_Udp);
BENCHMARK(BM_Baseline_Tcp);
BENCHMARK(BM_SyslogSink_Tcp);

}  // namespace
}  // namespace tavik::sinks::bench

BENCHMARK_MAIN();
