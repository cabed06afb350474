#ifndef TAVIK_PLATFORM_WAKEUP_H
#define TAVIK_PLATFORM_WAKEUP_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavik::platform {

// Lets one thread sleep until a timeout or until it is woken, from another
// thread or from a signal handler: notify() is async-signal-safe (one
// write(2) to a pipe on POSIX; SetEvent on Windows). Notifications made
// while nobody waits are kept until the next wait. Owns its descriptors or
// handle; not copyable or movable.
class Wakeup {
 public:
  // Throws std::system_error when the OS has no descriptor or handle left.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup(Wakeup&&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  Wakeup& operator=(Wakeup&&) = delete;

  void notify() noexcept;

  // Returns when notified (true) or after the timeout (false); a negative
  // timeout waits for a notification only. Takes every notification made
  // so far.
  bool wait(std::chrono::milliseconds timeout) noexcept;

  // In a child after fork(): a channel of its own instead of the one it
  // shares with its parent, so neither takes the other's notifications.
  // Throws std::system_error when the OS has no descriptor left.
  void renew();

 private:
  // The end notify() writes to (the event on Windows): atomic, so that a
  // signal handler sees the one renew() installed.
  std::atomic<std::intptr_t> notifyEnd{-1};
  std::intptr_t waitEnd = -1;
};

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_WAKEUP_H
