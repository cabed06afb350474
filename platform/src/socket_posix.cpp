/*
 * Resolves addresses and runs non-blocking sockets over the POSIX calls. An address from resolve()
 * or unixDatagramAddress() goes to Socket::connect(), which opens a descriptor in non-blocking
 * mode; the later calls work on that handle. Blocking happens only in poll(), through waitFor(),
 * so a Deadline bounds connect(), sendAll() and wait(). The address functions throw on failure,
 * whereas the socket methods are noexcept and report error codes.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket.h"

namespace tavik::platform {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

std::error_code lastError() noexcept { return {errno, std::system_category()}; }

int native(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

// Waits until the socket is ready for events or the deadline passes.
std::error_code waitFor(int fd, short events, Deadline& deadline) noexcept {
  for (;;) {
    // Rounding up keeps a remainder of 0.3 ms as a 1 ms wait; rounding down would give 0 and
    // report a timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline.get() - Deadline::Clock::now());
    if (left.count() <= 0) {
      return std::make_error_code(std::errc::timed_out);
    }
    pollfd entry{fd, events, 0};
    // The cap keeps the count within poll()'s int argument. A wait cut short by it, about 12 days,
    // returns 0 and the loop goes on with the time that is left.
    const int ready =
        ::poll(&entry, 1,
               static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // Errors and hang-ups also count as ready, even when not asked for; the caller's next call on
    // the socket reveals them.
    if (ready > 0) {
      return {};
    }
    // An interrupting signal is no failure: the loop computes the remaining time afresh, so
    // repeated signals cannot stretch the deadline.
    if (ready < 0 && errno != EINTR) {
      return lastError();
    }
  }
}

}  // namespace

std::vector<SocketAddress> resolve(SocketKind kind, const std::string& host,
                                   std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  // The service is already a decimal port, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status =
      ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  const std::string where = host + ":" + service;
  if (status == EAI_SYSTEM) {
    throw std::system_error(lastError(), "cannot resolve " + where);
  }
  if (status != 0) {
    throw std::system_error(
        std::make_error_code(std::errc::host_unreachable),
        "cannot resolve " + where + ": " + ::gai_strerror(status));
  }
  std::vector<SocketAddress> addresses = addressesOf(found);
  ::freeaddrinfo(found);
  return addresses;
}

SocketAddress unixDatagramAddress(const std::string& path) {
  sockaddr_un local{};
  // The path must leave room for its terminating zero: where sun_path has 108 bytes, 107
  // characters is the longest accepted.
  if (path.empty() || path.size() >= sizeof(local.sun_path)) {
    throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                            "unusable Unix socket path \"" + path + "\"");
  }
  local.sun_family = AF_UNIX;
  std::memcpy(local.sun_path, path.data(), path.size());
  SocketAddress address;
  address.family = AF_UNIX;
  address.type = SOCK_DGRAM;
  // Counts the bytes before sun_path, the path and its zero; with an offset of 2, "/dev/log" gives
  // 2 + 8 + 1 = 11. The zero itself comes from the value-initialised structure.
  address.size = offsetof(sockaddr_un, sun_path) + path.size() + 1;
  static_assert(sizeof(sockaddr_un) <= sizeof(address.bytes));
  std::memcpy(address.bytes.data(), &local, sizeof local);
  return address;
}

Socket Socket::connect(const SocketAddress& address, Deadline& deadline,
                       std::error_code& error) noexcept {
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  const int fd =
      ::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK,
               address.protocol);
  if (fd < 0) {
    error = lastError();
    return {};
  }
  Socket result(fd);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(fd, target, static_cast<socklen_t>(address.size)) == 0) {
    return result;
  }
  // After EINTR the connection attempt carries on in the background, just as after EINPROGRESS, so
  // both go on to wait for its outcome.
  if (errno != EINPROGRESS && errno != EINTR) {
    error = lastError();
    return {};
  }
  // A stream connection completes in the background; its outcome is the
  // socket's pending error once it is writable.
  if (auto waited = waitFor(fd, POLLOUT, deadline)) {
    error = waited;
    return {};
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    error = lastError();
    return {};
  }
  // SO_ERROR delivers an errno value: 0 means connected, and ECONNREFUSED, for example, becomes
  // the reported error.
  if (pending != 0) {
    error = {pending, std::system_category()};
    return {};
  }
  return result;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendAll(const char* data, std::size_t size,
                                Deadline& deadline,
                                std::size_t& sent) noexcept {
  // On failure, sent still tells how many bytes the kernel took, so the caller can see whether a
  // message was cut in the middle.
  sent = 0;
  while (sent < size) {
    // A partial send moves the start forward: if 6 of 10 bytes are taken, the next call offers the
    // 4 bytes from data + 6.
    const ssize_t done =
        ::send(native(handle), data + sent, size - sent, kSendFlags);
    if (done >= 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return lastError();
    }
    // Time is checked only when the send buffer is full, so data that fits goes out even after the
    // deadline has passed.
    if (auto waited = waitFor(native(handle), POLLOUT, deadline)) {
      return waited;
    }
  }
  return {};
}

bool Socket::peerClosed() const noexcept {
  char byte = 0;
  // MSG_PEEK leaves the byte in the queue for a later receiveSome().
  const ssize_t got = ::recv(native(handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    return false;
  }
  if (got == 0) {
    return true;
  }
  // Having nothing to read means that the peer is still there; other errors mean that the
  // connection is gone.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendImmediately() noexcept {
  // Turns off Nagle's algorithm, which would hold back small writes while earlier data awaits
  // acknowledgement.
  const int on = 1;
  if (::setsockopt(native(handle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) !=
      0) {
    return lastError();
  }
  return {};
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendSome(const char* data, std::size_t size,
                                 std::size_t& sent) noexcept {
  sent = 0;
  for (;;) {
    // There is no MSG_DONTWAIT here: not blocking rests on the mode that connect() gave the
    // socket.
    const ssize_t done = ::send(native(handle), data, size, kSendFlags);
    if (done >= 0) {
      sent = static_cast<std::size_t>(done);
      return {};
    }
    // A full buffer counts as success with sent at 0, so the caller has to look at sent and not at
    // the error alone.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {};
    }
    if (errno != EINTR) {
      return lastError();
    }
  }
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::receiveSome(char* data, std::size_t size,
                                    std::size_t& got) noexcept {
  got = 0;
  for (;;) {
    const ssize_t done = ::recv(native(handle), data, size, MSG_DONTWAIT);
    if (done > 0) {
      got = static_cast<std::size_t>(done);
      return {};
    }
    // An orderly end of the stream is turned into an error, which sets it apart from having no
    // data yet, where got is 0 without an error.
    if (done == 0) {
      return std::make_error_code(std::errc::connection_reset);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {};
    }
    if (errno != EINTR) {
      return lastError();
    }
  }
}

std::error_code Socket::wait(Ready ready, Deadline& deadline) const noexcept {
  return waitFor(native(handle), ready == Ready::Read ? POLLIN : POLLOUT,
                 deadline);
}

void Socket::close() noexcept {
  // The handle is replaced by kClosed as it is closed, so a second call does nothing and cannot
  // close a descriptor number that has since been reused.
  if (handle != kClosed) {
    ::close(native(std::exchange(handle, kClosed)));
  }
}

}  // namespace tavik::platform
