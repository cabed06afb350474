#ifndef TAVIK_PLATFORM_JOURNAL_H
#define TAVIK_PLATFORM_JOURNAL_H

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

#include "platform/socket.h"

namespace tavik::platform {

// A connection to systemd's journal: entries of its native protocol, one
// datagram each on the Unix socket at a path. An entry too large for a
// datagram goes as a sealed memory file whose descriptor is passed over the
// socket, which the journal reads as the entry. Linux only: elsewhere the
// constructor throws std::system_error (function_not_supported). A journal
// that restarts leaves the connection dead, so send() connects to the path
// again when it finds it so. Owns its descriptor; neither copyable nor
// movable. send() may be called from one thread at a time.
class JournalSocket {
 public:
  // Connects to the socket at path. Throws std::system_error naming the
  // path when it cannot (no journal listens there, say).
  JournalSocket(const std::string& path, std::chrono::milliseconds timeout);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  JournalSocket(JournalSocket&&) = delete;
  JournalSocket& operator=(JournalSocket&&) = delete;

  // Sends one entry, waiting up to the timeout for room in the socket's
  // queue (std::errc::timed_out after it). The entry has gone to the
  // journal when this returns no error. When the send finds the journal
  // gone (ECONNREFUSED, ENOTCONN, ECONNRESET: it stopped or restarted since
  // the socket connected), connects to the path once more and, if that
  // works, sends the entry once more over the new connection; if it does
  // not, returns why (ENOENT or ECONNREFUSED while no journal is there).
  // While no journal is there, connects at most once every kRetry; the
  // sends between return the last attempt's error at once.
  std::error_code send(const char* data, std::size_t size) noexcept;

  static constexpr std::chrono::milliseconds kRetry{100};

 private:
  std::error_code sendOnce(const char* data, std::size_t size) const noexcept;
  std::error_code sendSealed(const char* data, std::size_t size) const noexcept;

  SocketAddress address;
  std::chrono::milliseconds timeout{0};
  int descriptor = -1;
  std::chrono::steady_clock::time_point nextAttempt;
  std::error_code lastConnectError;
};

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_JOURNAL_H
