/*
 * Does the work of resolving, connecting and non-blocking transfer over Winsock. resolve() and
 * Socket::connect() both start Winsock first, so a socket made here can count on it. connect()
 * switches the socket to non-blocking mode, which the send and receive calls depend on, and
 * waitFor() does the waiting within a Deadline. Failures pass through socketError(), so callers
 * can test for the same conditions as on POSIX, except in resolve(), which throws the system code
 * as it is.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/socket.h"

namespace tavik::platform {
namespace {

// The Winsock errors the caller tells apart, as the portable conditions that
// POSIX error codes compare equal to; the rest keep their Windows code.
std::error_code socketError(int code) noexcept {
  switch (code) {
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    case WSAENOTCONN:
      return std::make_error_code(std::errc::not_connected);
    case WSAETIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case WSAEMSGSIZE:
      return std::make_error_code(std::errc::message_size);
    // Codes without a case stay in the system category, so their number and the system's message
    // text survive.
    default:
      return {code, std::system_category()};
  }
}

std::error_code lastError() noexcept {
  return socketError(::WSAGetLastError());
}

SOCKET native(std::intptr_t handle) noexcept {
  return static_cast<SOCKET>(handle);
}

// Starts Winsock the first time any thread needs it; a failed start is
// retried by the next caller, as a function-local static whose constructor
// throws is. Never cleaned up: a sink that outlives static destruction may
// still close its socket.
class Winsock {
 public:
  Winsock() {
    WSADATA data{};
    // WSAStartup() returns its error directly; WSAGetLastError() cannot be relied on before
    // Winsock has started.
    if (const int status = ::WSAStartup(MAKEWORD(2, 2), &data); status != 0) {
      throw std::system_error(status, std::system_category(),
                              "cannot start Winsock");
    }
  }
  ~Winsock() = default;
  Winsock(const Winsock&) = delete;
  Winsock(Winsock&&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  Winsock& operator=(Winsock&&) = delete;
};

// Initialisation of a local static is thread-safe: callers arriving at the same time wait for one
// start, and later calls cost only a check.
void startWinsock() { static const Winsock started; }

// Waits until the socket is ready for events or the deadline passes.
std::error_code waitFor(SOCKET socket, short events,
                        Deadline& deadline) noexcept {
  for (;;) {
    // Rounded up, so that a remainder of less than a millisecond still waits 1 ms instead of
    // timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline.get() - Deadline::Clock::now());
    if (left.count() <= 0) {
      return std::make_error_code(std::errc::timed_out);
    }
    WSAPOLLFD entry{socket, events, 0};
    // The cap of 1 << 30 ms fits the INT argument; when it or the timeout runs out, WSAPoll()
    // returns 0 and the loop looks at the deadline again.
    const int ready =
        ::WSAPoll(&entry, 1,
                  static_cast<INT>(std::min<long long>(left.count(), 1 << 30)));
    if (ready == SOCKET_ERROR) {
      return lastError();
    }
    // A refused connection shows as an error or hang-up, not as writable.
    if (ready > 0) {
      return {};
    }
  }
}

}  // namespace

std::vector<SocketAddress> resolve(SocketKind kind, const std::string& host,
                                   std::uint16_t port) {
  // Name lookup is itself a Winsock call and fails unless the library has been started.
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = host + ":" + service;
  // getaddrinfo() returns a Winsock error code here, so the system category can describe it
  // without gai_strerror().
  if (const int status =
          ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      status != 0) {
    throw std::system_error(status, std::system_category(),
                            "cannot resolve " + where);
  }
  std::vector<SocketAddress> addresses = addressesOf(found);
  ::freeaddrinfo(found);
  return addresses;
}

SocketAddress unixDatagramAddress(const std::string& path) {
  // Thrown for every path, because the transport itself is unavailable; the message names the ones
  // to use instead.
  throw std::invalid_argument("Windows has no Unix datagram sockets for \"" +
                              path +
                              "\"; use Transport::Udp or Transport::Tcp");
}

Socket Socket::connect(const SocketAddress& address, Deadline& deadline,
                       std::error_code& error) noexcept {
  // startWinsock() throws, but this method is noexcept: an exception that got out would end the
  // program, so it becomes an error code.
  try {
    startWinsock();
  } catch (const std::system_error& failure) {
    error = failure.code();
    return {};
  }
  // Not inherited by child processes; Windows sockets never raise SIGPIPE.
  const SOCKET socket =
      ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    error = lastError();
    return {};
  }
  Socket result(static_cast<std::intptr_t>(socket));
  // A new Winsock socket blocks by default. This must come before connect(), which would otherwise
  // wait as long as the system likes and ignore the deadline.
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    error = lastError();
    return {};
  }
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(socket, target, static_cast<int>(address.size)) == 0) {
    return result;
  }
  // WSAEWOULDBLOCK is how Winsock says that the connection is under way, where POSIX uses
  // EINPROGRESS.
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    error = lastError();
    return {};
  }
  if (auto waited = waitFor(socket, POLLOUT, deadline)) {
    error = waited;
    return {};
  }
  // Being ready says only that the attempt has ended, whether well or badly; SO_ERROR tells which.
  int pending = 0;
  int length = sizeof pending;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&pending), &length) != 0) {
    error = lastError();
    return {};
  }
  if (pending != 0) {
    // The pending value is a Winsock code, so it needs the same mapping: WSAECONNREFUSED reaches
    // the caller as connection_refused.
    error = socketError(pending);
    return {};
  }
  return result;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendAll(const char* data, std::size_t size,
                                Deadline& deadline,
                                std::size_t& sent) noexcept {
  // Counts the bytes handed to Winsock so far and stays valid when an error or timeout cuts the
  // loop short.
  sent = 0;
  while (sent < size) {
    // send() takes an int length, which a large size_t could overflow. With the cap at 1 GiB, a
    // buffer of 3 GiB needs at least three passes.
    const int chunk =
        static_cast<int>(std::min<std::size_t>(size - sent, 1 << 30));
    const int done = ::send(native(handle), data + sent, chunk, 0);
    if (done != SOCKET_ERROR) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      return lastError();
    }
    // Reached only when the send buffer is full; once there is room, the loop tries again from the
    // first unsent byte.
    if (auto waited = waitFor(native(handle), POLLOUT, deadline)) {
      return waited;
    }
  }
  return {};
}

bool Socket::peerClosed() const noexcept {
  char byte = 0;
  // Winsock has no MSG_DONTWAIT, so this returns at once only because connect() made the socket
  // non-blocking. The peeked byte stays queued for receiveSome().
  const int got = ::recv(native(handle), &byte, 1, MSG_PEEK);
  if (got > 0) {
    return false;
  }
  // Zero bytes is an orderly close; of the errors, only WSAEWOULDBLOCK, meaning nothing to read
  // yet, leaves the connection counted as open.
  return got == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendImmediately() noexcept {
  // With Nagle's algorithm off, small writes leave without waiting for earlier ones to be
  // acknowledged.
  const BOOL on = TRUE;
  if (::setsockopt(native(handle), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return lastError();
  }
  return {};
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::sendSome(const char* data, std::size_t size,
                                 std::size_t& sent) noexcept {
  sent = 0;
  // One call offers at most 1 GiB, so sent can be less than size even when the buffer has room;
  // the caller sends the rest.
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  const int done = ::send(native(handle), data, chunk, 0);
  if (done != SOCKET_ERROR) {
    sent = static_cast<std::size_t>(done);
    return {};
  }
  // A full buffer is no error: sent stays 0 and the caller can wait() for Ready::Write before
  // trying again.
  if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    return {};
  }
  return lastError();
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the socket
std::error_code Socket::receiveSome(char* data, std::size_t size,
                                    std::size_t& got) noexcept {
  got = 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  const int done = ::recv(native(handle), data, chunk, 0);
  if (done > 0) {
    got = static_cast<std::size_t>(done);
    return {};
  }
  // The peer has finished sending. Reporting this as connection_reset keeps it distinct from an
  // empty queue, which returns no error with got at 0.
  if (done == 0) {
    return std::make_error_code(std::errc::connection_reset);
  }
  if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    return {};
  }
  return lastError();
}

std::error_code Socket::wait(Ready ready, Deadline& deadline) const noexcept {
  // Waits for normal data only, leaving out the priority band. Success can also mean an error or
  // hang-up, which the next send or receive brings to light.
  return waitFor(native(handle), ready == Ready::Read ? POLLRDNORM : POLLWRNORM,
                 deadline);
}

void Socket::close() noexcept {
  // Swapping in kClosed makes a repeated close() harmless, as the old handle value may already
  // belong to another socket.
  if (handle != kClosed) {
    ::closesocket(native(std::exchange(handle, kClosed)));
  }
}

}  // namespace tavik::platform
