#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "platform/hangup.h"

namespace tavik::platform {

namespace {

std::atomic<void (*)() noexcept> reload{nullptr};
int hangupPipe[2] = {-1, -1};

// Only async-signal-safe calls here: one byte into a non-blocking pipe (a
// full pipe already holds a reload to come).
void onSignal(int /*signal*/) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(hangupPipe[1], &byte, 1);
  errno = saved;
}

void watch() noexcept {
  std::array<char, 64> bytes{};
  for (;;) {
    const ssize_t got = ::read(hangupPipe[0], bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    if (auto* const run = reload.load()) {
      run();
    }
  }
}

void openPipe() {
  if (::pipe2(hangupPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a pipe for SIGHUP");
  }
  ::fcntl(hangupPipe[1], F_SETFL, O_NONBLOCK);
  std::thread(watch).detach();
}

// A fork() child shares the parent's pipe, whose reader is the parent's
// thread: the child's own signals would reload the parent. It gets a pipe
// and a thread of its own; should that fail, its signals go nowhere rather
// than to the parent.
void childAfterFork() noexcept {
  ::close(hangupPipe[0]);
  ::close(hangupPipe[1]);
  hangupPipe[0] = -1;
  hangupPipe[1] = -1;
  try {
    openPipe();
  } catch (...) {
    // Nothing to report to in a fork() handler.
  }
}

}  // namespace

void onHangup(void (*run)() noexcept) {
  if (reload.exchange(run) != nullptr) {
    return;
  }
  try {
    openPipe();
  } catch (...) {
    reload.store(nullptr);
    throw;
  }
  ::pthread_atfork(nullptr, nullptr, &childAfterFork);
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot install a SIGHUP handler");
  }
}

}  // namespace tavik::platform
