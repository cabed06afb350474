#ifndef TAVIK_BACKEND_DESTINATION_H
#define TAVIK_BACKEND_DESTINATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>

#include "tavik/backend/export.h"
#include "tavik/backend/overflow.h"
#include "tavik/backend/producer.h"
#include "tavik/record/sink.h"

namespace tavik::backend {

// Where the background thread hands the records of queued entries: an
// asynchronous logger's sinks, or an AsyncSink's inner sink. It receives
// them in runs, in the order of the calls, on the background thread (or,
// for a record too large for any queue, on the caller's thread in its
// turn), never from two threads at once. What its sinks throw is kept and
// reported once, on a caller's thread, by rethrowPending(); drops and
// failures are counted. The owner attaches it to the backend and detaches
// it before it goes; neither copyable nor movable.
class TAVIK_BACKEND_EXPORT Destination : public QueueTarget,
                                         public detail::RunFailures {
 public:
  // `owner` ("AsyncSink", "Logger") names it in drop notices and
  // reports; queueBytes is the most one thread may have queued for it (and
  // queues grow to the largest of these).
  Destination(const char* owner, Overflow overflow, std::size_t queueBytes,
              bool preallocateQueue = false);
  virtual ~Destination();

  // The destination a queue entry names.
  static Destination& of(QueueTarget& target) noexcept {
    return static_cast<Destination&>(target);
  }
  Destination(const Destination&) = delete;
  Destination(Destination&&) = delete;
  Destination& operator=(const Destination&) = delete;
  Destination& operator=(Destination&&) = delete;

  // --- The background thread's side; each may throw.

  // Records in the order of their calls.
  virtual void deliver(Records records) = 0;
  // Flushes whatever the records went to.
  virtual void flushTargets() = 0;
  // The logger's name for the records read back, or "".
  [[nodiscard]] virtual std::string_view loggerName() const noexcept {
    return {};
  }
  // The sink this is part of, to tell the program's own sinks from the
  // library's on a crash.
  [[nodiscard]] virtual const common::ILogSink* sink() const noexcept {
    return nullptr;
  }

  // The text of the Warn record that stands where records were dropped,
  // written into `out` (kNoticeBytes): "AsyncSink dropped 3 records (ring
  // full)", or for a logger 'logger "app.db" dropped 3 records (queue
  // full)', the root logger's name being empty and a name longer than
  // kNoticeNameBytes cut there.
  static constexpr std::size_t kNoticeBytes = 160;
  static constexpr std::size_t kNoticeNameBytes = 96;
  std::string_view dropNotice(std::uint64_t count, char* out) const noexcept;

  // --- Shared.

  [[nodiscard]] const char* owner() const noexcept { return ownerName; }
  [[nodiscard]] Overflow overflow() const noexcept { return overflowMode; }
  [[nodiscard]] std::size_t queueBytes() const noexcept {
    return budgetBytes();
  }

  // Keeps a failure for rethrowPending(); later ones are only counted.
  void recordFailure(std::exception_ptr failure) noexcept override;
  // Rethrows the first failure not yet reported, as it was thrown.
  void rethrowPending();
  // Writes a failure never reported to standard error; for the end.
  void reportPendingToStderr() noexcept;

  void countDrops(std::uint64_t count) noexcept {
    dropped.fetch_add(count, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return dropped.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t failureCount() const noexcept {
    return failures.load(std::memory_order_relaxed);
  }

  // In a fork() child: the parent's failures are the parent's to report,
  // its lock may have been held by a thread the child does not have, and
  // the next caller starts the background thread.
  void forgetInChild() noexcept;

  // The next caller starts a background thread (a fork() child's).
  void wantThread() noexcept {
    attention.store(true, std::memory_order_relaxed);
  }

  // On a crash: whether the crash's record has reached this destination's
  // sinks, so that it goes to them once.
  bool crashRecordSeen = false;

 private:
  const char* ownerName;
  Overflow overflowMode;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failures{0};
  std::mutex failureMutex;
  std::exception_ptr firstFailure;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_DESTINATION_H
