#ifndef TAVIK_PLATFORM_PER_THREAD_H
#define TAVIK_PLATFORM_PER_THREAD_H

#include <cstdint>
#include <memory>

namespace tavik::platform {

// One pointer per thread, handed to `release` when a thread that set it
// (to anything but null) exits: a pthread key, or a Win32 fiber-local slot.
// It stands in for a thread_local object with a destructor, which MinGW
// runs after it has freed the thread's thread_local memory. The constructor
// throws std::system_error when the OS has no slot left; get() and set() are
// the calling thread's own, so need no lock. The slot is never given back
// to the OS: a thread may exit, and its value be released, after static
// objects are destroyed. Not copyable or movable.
class ThreadExitSlot {
 public:
  explicit ThreadExitSlot(void (*release)(void*));
  ~ThreadExitSlot() = default;
  ThreadExitSlot(const ThreadExitSlot&) = delete;
  ThreadExitSlot(ThreadExitSlot&&) = delete;
  ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;
  ThreadExitSlot& operator=(ThreadExitSlot&&) = delete;

  [[nodiscard]] void* get() const noexcept;
  // Throws std::system_error when the OS cannot hold the value.
  void set(void* value);

 private:
  std::uint64_t key = 0;  // pthread_key_t, or the fiber-local index
};

// A T per thread, made on the thread's first get() and destroyed when the
// thread exits: a thread_local T that holds on MinGW too. Meant to be a
// function's static, whose slot lasts as long as the process.
template <typename T>
class PerThread {
 public:
  PerThread() : slot([](void* value) { delete static_cast<T*>(value); }) {}

  // Throws what T's constructor throws, or std::system_error.
  T& get() {
    if (void* const value = slot.get()) {
      return *static_cast<T*>(value);
    }
    auto made = std::make_unique<T>();
    slot.set(made.get());
    return *made.release();
  }

  // The calling thread's T, or nullptr when it has made none.
  [[nodiscard]] T* find() const noexcept { return static_cast<T*>(slot.get()); }

 private:
  ThreadExitSlot slot;
};

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_PER_THREAD_H
