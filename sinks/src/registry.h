#ifndef TAVIK_SINKS_REGISTRY_H
#define TAVIK_SINKS_REGISTRY_H

#include <chrono>
#include <mutex>

#include "tavik/common/log_sink.h"
#include "tavik/sinks/record.h"

namespace tavik::sinks::detail {

// What every step of a crash may use: when to give up, and whether files
// are to be synced to the device.
struct CrashContext {
  std::chrono::steady_clock::time_point deadline;
  bool syncFiles = false;

  [[nodiscard]] bool expired() const noexcept {
    return std::chrono::steady_clock::now() >= deadline;
  }
};

// Takes a mutex that another thread (or this one, interrupted by the crash)
// may hold, trying until the deadline. Returns whether it did.
bool lockBefore(std::mutex& mutex, const CrashContext& crash) noexcept;

// The text of the record a crash logs, so that a file sink can tell it has
// written that record already, whichever way it came.
bool isCrashRecord(const Record& record) noexcept;

// A sink's part in what the process does to all of them at once. Around a
// fork(), the queues first, then the files, then the background threads
// that serve them are prepared in the forking thread (each delivers or
// writes out what it holds and takes its own locks), and after it each is
// told in the parent and in the child, in the reverse order. The child has no
// other threads, and what a sink held at the fork belongs to the parent, which
// writes it. On a crash, on the crashing thread and never past the context's
// deadline, the queues deliver what they hold and then the crash record, the
// files that have not seen that record write it, and then the files write
// out what they hold.
class Participant {
 public:
  // Loggers first: a logger's lock is taken before its sinks' locks.
  enum class Stage { Logger, Queue, File, Background };

  virtual ~Participant() = default;
  virtual void prepareFork() noexcept = 0;
  virtual void parentAfterFork() noexcept = 0;
  virtual void childAfterFork() noexcept = 0;

  // A queue: delivers everything it holds, then `record`, to its sinks.
  virtual void crashDeliver(const Record& /*record*/,
                            const CrashContext& /*crash*/) noexcept {}
  // A file: writes `record` unless it has already, then writes out what it
  // holds (and syncs, when asked).
  virtual void crashFinish(const Record& /*record*/,
                           const CrashContext& /*crash*/) noexcept {}
  // The sink this participant is part of, to tell the program's own sinks
  // from the library's.
  [[nodiscard]] virtual const common::ILogSink* sink() const noexcept {
    return nullptr;
  }

 protected:
  Participant() = default;
  Participant(const Participant&) = default;
  Participant(Participant&&) = default;
  Participant& operator=(const Participant&) = default;
  Participant& operator=(Participant&&) = default;
};

// The live participants of the process. A sink enrolls once it can take
// part and withdraws before it stops being able to; both are thread-safe and
// wait while a fork is being prepared.
void enroll(Participant& participant, Participant::Stage stage);
void withdraw(Participant& participant) noexcept;

// Runs the crash steps of every participant, queues first: see Participant.
// Gives up on the registry itself if it cannot be locked by the deadline.
// Returns the sinks that took part, for the caller to leave out of its own
// list; at most `capacity` of them are written to `sinks`.
std::size_t crashParticipants(const Record& record, const CrashContext& crash,
                              const common::ILogSink** sinks,
                              std::size_t capacity) noexcept;

// Holds a sink's or a logger's lock across every fork(), so that a child
// never inherits it locked by a thread that the child does not have.
// Enrolls while it lives; Mutex is anything with lock() and unlock().
template <typename Mutex>
class BasicForkLock final : private Participant {
 public:
  explicit BasicForkLock(Mutex& held, Stage stage = Stage::File) : mutex(held) {
    enroll(*this, stage);
  }
  ~BasicForkLock() override { withdraw(*this); }
  BasicForkLock(const BasicForkLock&) = delete;
  BasicForkLock(BasicForkLock&&) = delete;
  BasicForkLock& operator=(const BasicForkLock&) = delete;
  BasicForkLock& operator=(BasicForkLock&&) = delete;

 private:
  void prepareFork() noexcept override { mutex.lock(); }
  void parentAfterFork() noexcept override { mutex.unlock(); }
  void childAfterFork() noexcept override { mutex.unlock(); }

  Mutex& mutex;
};

class ForkLock final {
 public:
  explicit ForkLock(std::mutex& sinkMutex) : lock(sinkMutex) {}

 private:
  BasicForkLock<std::mutex> lock;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_REGISTRY_H
