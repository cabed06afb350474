#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/wakeup.h"

namespace tavik::platform {
namespace {

// A pipe whose ends are non-blocking and closed on exec.
std::array<int, 2> makePipe() {
  std::array<int, 2> ends{-1, -1};
  if (::pipe(ends.data()) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "cannot make a pipe for the flusher");
  }
  for (const int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return ends;
}

}  // namespace

Wakeup::Wakeup() {
  const std::array<int, 2> ends = makePipe();
  waitEnd = ends[0];
  notifyEnd.store(ends[1]);
}

Wakeup::~Wakeup() {
  ::close(static_cast<int>(waitEnd));
  ::close(static_cast<int>(notifyEnd.load()));
}

void Wakeup::notify() noexcept {
  const int saved = errno;  // a signal handler must leave errno as it was
  const char byte = 1;
  // A full pipe already holds a notification: EAGAIN is as good as done.
  while (::write(static_cast<int>(notifyEnd.load()), &byte, 1) < 0 &&
         errno == EINTR) {
  }
  errno = saved;
}

// NOLINTNEXTLINE(readability-make-member-function-const): takes what was sent
bool Wakeup::wait(std::chrono::milliseconds timeout) noexcept {
  pollfd entry{static_cast<int>(waitEnd), POLLIN, 0};
  const auto most = std::chrono::milliseconds(std::numeric_limits<int>::max());
  const int ms = timeout.count() < 0
                     ? -1
                     : static_cast<int>(std::min(timeout, most).count());
  const int ready = ::poll(&entry, 1, ms);
  if (ready <= 0) {
    return false;  // the timeout, or EINTR: the caller looks again
  }
  std::array<char, 64> drain{};
  while (::read(static_cast<int>(waitEnd), drain.data(), drain.size()) > 0) {
  }
  return true;
}

void Wakeup::renew() {
  const std::array<int, 2> ends = makePipe();
  const auto oldWait = static_cast<int>(waitEnd);
  const auto oldNotify = static_cast<int>(notifyEnd.exchange(ends[1]));
  waitEnd = ends[0];
  ::close(oldWait);
  ::close(oldNotify);
}

}  // namespace tavik::platform
