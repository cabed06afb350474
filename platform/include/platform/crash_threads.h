#ifndef TAVIK_PLATFORM_CRASH_THREADS_H
#define TAVIK_PLATFORM_CRASH_THREADS_H

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace tavik::platform {

// Which thread handles the crash, and which others a crash of their own
// stopped meanwhile: the first crash is handled, a crash of another thread
// while it is waits for good (the first one ends the process), and only a
// fault of the handling thread itself ends the process at once. Lock-free
// and usable from signal handlers; shared by the POSIX and Win32 hooks.
class CrashThreads {
 public:
  // Claims the crash for the calling thread; false when one is claimed.
  static bool claim() noexcept {
    bool expected = false;
    if (!claimed.compare_exchange_strong(expected, true)) {
      return false;
    }
    handler.store(std::this_thread::get_id());
    return true;
  }

  // Whether the calling thread handles the crash claimed.
  static bool handling() noexcept {
    return handler.load() == std::this_thread::get_id();
  }

  // Notes that the calling thread stops here for good; the caller then
  // waits until the process ends.
  static void halt() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (auto& slot : halted) {
      std::thread::id none;
      if (slot.compare_exchange_strong(none, self)) {
        return;
      }
    }
  }

  static bool isHalted(std::thread::id thread) noexcept {
    return std::any_of(
        halted.begin(), halted.end(),
        [thread](const auto& slot) { return slot.load() == thread; });
  }

  // For a new installation: no crash claimed.
  static void reset() noexcept {
    claimed.store(false);
    handler.store(std::thread::id());
    for (auto& slot : halted) {
      slot.store(std::thread::id());
    }
  }

 private:
  static inline std::atomic<bool> claimed{false};
  static inline std::atomic<std::thread::id> handler{};
  // More threads crashing at once than this are not told apart; they wait
  // all the same.
  static inline std::array<std::atomic<std::thread::id>, 16> halted{};
};

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_CRASH_THREADS_H
