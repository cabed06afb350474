#ifndef TAVIK_BACKEND_LIFECYCLE_H
#define TAVIK_BACKEND_LIFECYCLE_H

// What the process does to every logger, queue and file at once: fork(),
// a crash, and a normal exit.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>

#include "tavik/backend/export.h"
#include "tavik/common/log_sink.h"
#include "tavik/record/record.h"

namespace tavik::backend {

// What every step of a crash (or of an exit whose threads are gone) may
// use: when to give up, and whether files are to be synced to the device.
struct CrashContext {
  std::chrono::steady_clock::time_point deadline;
  bool syncFiles = false;
  // Whether a thread has crashed too and stopped for good (so that nobody
  // waits for it); null when nothing tells.
  bool (*haltedByCrash)(std::thread::id thread) noexcept = nullptr;

  [[nodiscard]] bool expired() const noexcept {
    return std::chrono::steady_clock::now() >= deadline;
  }
};

// Takes a mutex that another thread (or this one, interrupted by the crash)
// may hold, trying until the deadline. Returns whether it did.
TAVIK_BACKEND_EXPORT bool lockBefore(std::mutex& mutex,
                                     const CrashContext& crash) noexcept;

// Whether a record is the crash's own (its level and text, however it was
// copied on the way), so that no sink writes it twice.
TAVIK_BACKEND_EXPORT bool isCrashRecord(const Record& record) noexcept;

// A part of the library that takes part in what the process does to all of
// them at once. Around a fork(), the loggers first, then the queues, the
// files and the background threads that serve them are prepared in the
// forking thread (each writes out what it holds and takes its own locks),
// and after it each is told in the parent and in the child, in the reverse
// order: the child has no other threads, and what a part held at the fork
// belongs to the parent, which writes it. On a crash, on the crashing
// thread and never past the context's deadline, the queues deliver what
// was logged before it and then the crash's record, and the files that
// have not seen that record write it, then write out what they hold. At a
// normal exit the queues deliver everything and the files write it out.
class TAVIK_BACKEND_EXPORT Participant {
 public:
  // Loggers first: a logger's lock is taken before its sinks' locks.
  enum class Stage { Logger, Queue, File, Background };

  virtual ~Participant() = default;
  virtual void prepareFork() noexcept = 0;
  virtual void parentAfterFork() noexcept = 0;
  virtual void childAfterFork() noexcept = 0;

  // A queue: delivers what was logged before the crash, then `record`.
  virtual void crashDeliver(const Record& /*record*/,
                            const CrashContext& /*crash*/) noexcept {}
  // A file: writes `record` unless it has already, then writes out what it
  // holds (and syncs, when asked).
  virtual void crashFinish(const Record& /*record*/,
                           const CrashContext& /*crash*/) noexcept {}
  // At a normal exit: a queue delivers everything and flushes its sinks, a
  // file writes out what it holds; never past the context's deadline. The
  // process's other threads may have ended already (Windows ends them
  // before a DLL's exit handlers run), so a part checks before it waits for
  // a thread of its own.
  virtual void exitFinish(const CrashContext& /*limit*/) noexcept {}
  // The library's sinks this participant is part of, written to `out` (at
  // most `capacity`), to tell the program's own sinks from the library's.
  virtual std::size_t ownSinks(const common::ILogSink** /*out*/,
                               std::size_t /*capacity*/) const noexcept {
    return 0;
  }

 protected:
  Participant() = default;
  Participant(const Participant&) = default;
  Participant(Participant&&) = default;
  Participant& operator=(const Participant&) = default;
  Participant& operator=(Participant&&) = default;
};

// The live participants of the process. A part enrolls once it can take
// part and withdraws before it stops being able to; both are thread-safe
// and wait while a fork is being prepared.
TAVIK_BACKEND_EXPORT void enroll(Participant& participant,
                                 Participant::Stage stage);
TAVIK_BACKEND_EXPORT void withdraw(Participant& participant) noexcept;

// The crash: makes its Fatal record, with `reason` and the stack trace,
// and runs the crash steps of every participant, queues first, on the
// calling thread; gives up on the registry itself if it cannot be locked
// by the deadline. Writes the library's own sinks (at most `capacity`) to
// `sinks`, for the caller to leave out of its own list, and returns their
// count; `record` is the Fatal record, for the caller's sinks.
TAVIK_BACKEND_EXPORT std::size_t crashAll(std::string_view reason,
                                          std::string_view trace,
                                          const CrashContext& crash,
                                          Record& record,
                                          const common::ILogSink** sinks,
                                          std::size_t capacity) noexcept;

// Holds a lock across every fork(), so that a child never inherits it held
// by a thread that the child does not have: a sink's at Stage::File, a
// logger's at Stage::Logger. Enrolls while it lives. Mutex has lock() and
// unlock(); a lock() that throws (the forking thread holds it already,
// from inside a sink) leaves it be.
template <typename Mutex>
class ForkLock final : private Participant {
 public:
  explicit ForkLock(Mutex& held, Stage stage = Stage::File) : mutex(held) {
    enroll(*this, stage);
  }
  ~ForkLock() override { withdraw(*this); }
  ForkLock(const ForkLock&) = delete;
  ForkLock(ForkLock&&) = delete;
  ForkLock& operator=(const ForkLock&) = delete;
  ForkLock& operator=(ForkLock&&) = delete;

 private:
  void prepareFork() noexcept override {
    try {
      mutex.lock();
      taken = true;
    } catch (...) {
      taken = false;
    }
  }
  void parentAfterFork() noexcept override { release(); }
  void childAfterFork() noexcept override { release(); }
  void release() noexcept {
    if (taken) {
      taken = false;
      mutex.unlock();
    }
  }

  Mutex& mutex;
  bool taken = false;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_LIFECYCLE_H
