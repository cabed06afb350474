#ifndef TAVIK_PLATFORM_SOCKET_H
#define TAVIK_PLATFORM_SOCKET_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavik::platform {

enum class SocketKind { Udp, Tcp, UnixDatagram };

// One address a socket can connect to, in the OS's own sockaddr form.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::size_t size = 0;
  alignas(std::max_align_t) std::array<unsigned char, 128> bytes{};
};

// The addresses of host and port for a UDP or TCP socket, in the order the
// resolver gives them. Throws std::system_error naming host:port when the
// name does not resolve.
std::vector<SocketAddress> resolve(SocketKind kind, const std::string& host,
                                   std::uint16_t port);

// Copies a resolver's list, POSIX or Winsock addrinfo alike, leaving out any
// address too large for SocketAddress.
template <typename AddrInfo>
std::vector<SocketAddress> addressesOf(const AddrInfo* list) {
  std::vector<SocketAddress> addresses;
  for (const AddrInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_addrlen > address.bytes.size()) {
      continue;
    }
    address.family = entry->ai_family;
    address.type = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    address.size = entry->ai_addrlen;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

// The address of a Unix datagram socket at path. Throws std::system_error
// naming the path when it does not fit a socket address, and
// std::invalid_argument where the platform has no Unix datagram sockets.
SocketAddress unixDatagramAddress(const std::string& path);

// The end of the time one write may wait: fixed when the write first needs
// to wait, so that a write that never waits reads no clock.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds limit) noexcept
      : timeout(limit) {}

  Clock::time_point get() noexcept {
    if (!fixed) {
      at = Clock::now() + timeout;
      fixed = true;
    }
    return at;
  }

 private:
  std::chrono::milliseconds timeout;
  Clock::time_point at;
  bool fixed = false;
};

// A connected, non-blocking socket. Every wait is bounded by a deadline, a
// closed peer never raises SIGPIPE, and errors come back as codes so that the
// caller can name the destination; a wait that reaches its deadline is
// std::errc::timed_out. On Windows, Winsock is started once for the process
// by the first socket, from any thread. Owns its descriptor; movable, not
// copyable.
class Socket {
 public:
  Socket() noexcept = default;
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept
      : handle(std::exchange(other.handle, kClosed)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle = std::exchange(other.handle, kClosed);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a socket for the address and connects it, waiting for a stream
  // connection to complete until the deadline. On failure the socket stays
  // closed.
  static Socket connect(const SocketAddress& address, Deadline& deadline,
                        std::error_code& error) noexcept;

  // Sends each small write at once rather than holding it back until the
  // peer has acknowledged what went before (TCP_NODELAY), as a protocol
  // that waits for answers needs.
  std::error_code sendImmediately() noexcept;

  // Hands all of data to the kernel, waiting for room until the deadline; a
  // datagram goes out whole or not at all. `sent` counts the bytes the kernel
  // took, also when an error stops the loop.
  std::error_code sendAll(const char* data, std::size_t size,
                          Deadline& deadline, std::size_t& sent) noexcept;

  // Without waiting: whether a stream's peer has closed the connection or
  // reset it. Data the peer sent is left unread.
  [[nodiscard]] bool peerClosed() const noexcept;

  // Without waiting: hands the kernel as much of data as it takes now;
  // `sent` is 0, with no error, when it has no room.
  std::error_code sendSome(const char* data, std::size_t size,
                           std::size_t& sent) noexcept;

  // Without waiting: takes up to size bytes of what has arrived; `got` is 0,
  // with no error, when nothing has. A peer that closed its end shows as
  // std::errc::connection_reset, as one that reset the connection does.
  std::error_code receiveSome(char* data, std::size_t size,
                              std::size_t& got) noexcept;

  // Waits until the socket is ready to read or to write, or the deadline
  // passes (std::errc::timed_out).
  enum class Ready { Read, Write };
  std::error_code wait(Ready ready, Deadline& deadline) const noexcept;

  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit Socket(std::intptr_t nativeHandle) noexcept : handle(nativeHandle) {}

  std::intptr_t handle = kClosed;
};

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_SOCKET_H
