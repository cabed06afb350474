#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/journal.h"
#include "platform/socket.h"

namespace tavik::platform {

namespace {

std::error_code lastError() noexcept { return {errno, std::system_category()}; }

// A send that the socket's timeout stopped reports EAGAIN; say what it was.
std::error_code sendError() noexcept {
  const int code = errno;
  if (code == EAGAIN || code == EWOULDBLOCK) {
    return std::make_error_code(std::errc::timed_out);
  }
  return {code, std::system_category()};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  [[nodiscard]] int get() const noexcept { return fd; }
  int release() noexcept {
    const int kept = fd;
    fd = -1;
    return kept;
  }

 private:
  int fd;
};

// A datagram socket connected to the journal's at address, with the send
// timeout set; or -1, with the error and the step that failed (the start of
// a message that ends with the path).
int connectJournal(const SocketAddress& address,
                   std::chrono::milliseconds timeout, std::error_code& error,
                   const char*& failedStep) noexcept {
  Descriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = lastError();
    failedStep = "cannot open a socket for the journal at ";
    return -1;
  }
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) !=
      0) {
    error = lastError();
    failedStep = "cannot set a timeout for the journal at ";
    return -1;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (::connect(fd.get(),
                reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<socklen_t>(address.size)) != 0) {
    error = lastError();
    failedStep = "no journal at ";
    return -1;
  }
  return fd.release();
}

// What a send reports once the journal's end of the connection is gone: the
// journal stopped, or restarted and listens on a new socket at the path.
bool journalGone(std::error_code error) noexcept {
  if (error.category() != std::system_category()) {
    return false;
  }
  const int code = error.value();
  return code == ECONNREFUSED || code == ENOTCONN || code == ECONNRESET;
}

}  // namespace

JournalSocket::JournalSocket(const std::string& path,
                             std::chrono::milliseconds sendTimeout)
    : address(unixDatagramAddress(path)), timeout(sendTimeout) {
  std::error_code error;
  const char* failedStep = "";
  descriptor = connectJournal(address, timeout, error, failedStep);
  if (descriptor < 0) {
    throw std::system_error(error, failedStep + path);
  }
}

JournalSocket::~JournalSocket() { ::close(descriptor); }

std::error_code JournalSocket::send(const char* data,
                                    std::size_t size) noexcept {
  const std::error_code error = sendOnce(data, size);
  if (!journalGone(error)) {
    return error;
  }
  // While no journal is there, a connect() at most every kRetry: the sends
  // between fail at once with what the last attempt met.
  const auto now = std::chrono::steady_clock::now();
  if (now < nextAttempt) {
    return lastConnectError;
  }
  std::error_code connectError;
  const char* failedStep = "";
  const int fd = connectJournal(address, timeout, connectError, failedStep);
  if (fd < 0) {
    nextAttempt = now + kRetry;
    lastConnectError = connectError;
    return connectError;
  }
  nextAttempt = {};
  ::close(descriptor);
  descriptor = fd;
  return sendOnce(data, size);
}

std::error_code JournalSocket::sendOnce(const char* data,
                                        std::size_t size) const noexcept {
  for (;;) {
    if (::send(descriptor, data, size, MSG_NOSIGNAL) >= 0) {
      return {};
    }
    if (errno == EINTR) {
      continue;
    }
    // Larger than the socket takes in one datagram: the protocol's way for
    // large entries.
    if (errno == EMSGSIZE || errno == ENOBUFS) {
      return sendSealed(data, size);
    }
    return sendError();
  }
}

std::error_code JournalSocket::sendSealed(const char* data,
                                          std::size_t size) const noexcept {
  Descriptor file(
      ::memfd_create("tavik-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0) {
    return lastError();
  }
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(file.get(), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    written += static_cast<std::size_t>(n);
  }
  // The journal takes only a file no one can change any more.
  if (::fcntl(file.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return lastError();
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* const header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.get();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    if (::sendmsg(descriptor, &message, MSG_NOSIGNAL) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return sendError();
    }
  }
}

}  // namespace tavik::platform
