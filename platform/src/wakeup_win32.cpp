/*
 * Lets one thread wake another through a single auto-reset event. Both ends hold the same handle,
 * so the destructor closes it once. A notify before the wait is kept until a wait takes it, and
 * several in a row merge into one.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/wakeup.h"

namespace tavik::platform {
namespace {

HANDLE native(std::intptr_t handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

Wakeup::Wakeup() {
  // Auto-reset: a wait takes the notification with it.
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()),
                            std::system_category(),
                            "cannot make an event for the flusher");
  }
  waitEnd = reinterpret_cast<std::intptr_t>(event);
  notifyEnd.store(waitEnd);
}

Wakeup::~Wakeup() { ::CloseHandle(native(waitEnd)); }

void Wakeup::notify() noexcept { ::SetEvent(native(notifyEnd.load())); }

bool Wakeup::wait(std::chrono::milliseconds timeout) noexcept {
  // INFINITE is the largest DWORD, so a longer finite timeout is cut to one less and still ends;
  // only a negative one waits without limit.
  const auto most = std::chrono::milliseconds(INFINITE - 1);
  const DWORD ms = timeout.count() < 0
                       ? INFINITE
                       : static_cast<DWORD>(std::min(timeout, most).count());
  return ::WaitForSingleObject(native(waitEnd), ms) == WAIT_OBJECT_0;
}

// Windows has no fork(): nothing is shared to renew.
void Wakeup::renew() {}

}  // namespace tavik::platform
