/*
 * Answers questions about the running process, its threads and the host through POSIX calls, and
 * wraps a thread-specific key as a per-thread slot. The name lookups return an empty string on
 * failure instead of throwing, while the slot throws, because its callers depend on the value
 * being kept.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/per_thread.h"
#include "platform/process.h"

namespace tavik::platform {

std::string programName() {
#if defined(__GLIBC__)
  return program_invocation_short_name;
#else
  std::array<char, PATH_MAX> path{};
  // readlink() adds no terminating zero, so the string below is built from the returned length.
  const ssize_t size =
      ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (size <= 0) {
    return {};
  }
  const std::string full(path.data(), static_cast<std::size_t>(size));
  // With no slash, rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole string;
  // "/usr/bin/app" has its last slash at 8 and yields "app".
  return full.substr(full.rfind('/') + 1);
#endif
}

std::string hostName() {
  std::array<char, 256> name{};
  // The last byte is withheld and stays zero, so even a truncated name is terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

std::string processId() { return std::to_string(::getpid()); }

std::uint64_t threadId() noexcept {
#if defined(__linux__)
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
#else
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return id;
#endif
}

bool localCalendarTime(std::time_t time, std::tm& out) noexcept {
  return ::localtime_r(&time, &out) != nullptr;
}

bool threadHasEnded(std::thread& /*thread*/) noexcept { return false; }

bool exitEndsThreadsMidway() noexcept { return false; }

void atProcessExit(void (*hook)()) noexcept { std::atexit(hook); }

void atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  ::pthread_atfork(prepare, parent, child);
}

// The key is kept as an integer and cast back for each call, which needs an integral
// pthread_key_t.
static_assert(std::is_integral_v<pthread_key_t>);

// At thread exit, release is called with the slot's value in each thread where that value is not
// null.
ThreadExitSlot::ThreadExitSlot(void (*release)(void*)) {
  pthread_key_t made{};
  // The pthread calls return the error number itself and do not report it through errno.
  if (const int error = ::pthread_key_create(&made, release); error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot make a thread-specific key");
  }
  key = made;
}

void* ThreadExitSlot::get() const noexcept {
  return ::pthread_getspecific(static_cast<pthread_key_t>(key));
}

// Not const: it changes what the slot holds, if for this thread only.
// NOLINTNEXTLINE(readability-make-member-function-const)
void ThreadExitSlot::set(void* value) {
  if (const int error =
          ::pthread_setspecific(static_cast<pthread_key_t>(key), value);
      error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot set a thread-specific value");
  }
}

}  // namespace tavik::platform
