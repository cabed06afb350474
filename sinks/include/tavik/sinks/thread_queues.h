#ifndef TAVIK_SINKS_THREAD_QUEUES_H
#define TAVIK_SINKS_THREAD_QUEUES_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "tavik/common/log_sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/overflow.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/spsc_ring.h"

namespace tavik::sinks {

namespace detail {
class QueueWorker;

// The calling thread's most recent ThreadQueues producer, one per module
// that calls ThreadQueues::producer(), so that the fast path is one
// thread-local read and one compare.
struct ProducerCache {
  std::uint64_t owner = 0;
  void* producer = nullptr;
};
inline ProducerCache& producerCache() noexcept {
  static thread_local ProducerCache cache;
  return cache;
}
}  // namespace detail

// The start of every entry in a ThreadQueues ring, written by the producer.
struct EntryHead {
  // When the call began, in system_clock ticks, read after beginCall(): the
  // entries of all threads are delivered in this order.
  std::int64_t time;
  // Records the thread dropped (ring full) just before this one.
  std::uint32_t dropsBefore;
  // The owner's own tag.
  std::uint32_t kind;
};

// One ring per producing thread, made on the thread's first call, and one
// background thread that takes the entries of every ring in the order of
// their times (each thread's own in order) and hands them to a Handler.
// The callers' side takes no lock and makes no system call while its ring
// has room; the background thread polls, with a short sleep of its own when
// there is nothing to do, so it never has to be woken by a caller. A thread
// that exits loses nothing: its ring is freed once drained. Failures of the
// handler are kept and reported once, on a caller's thread. Around fork()
// the child forgets what was queued (the parent delivers it) and starts a
// background thread of its own when it first needs one. Not copyable or
// movable: threads hold pointers to it.
class TAVIK_SINKS_EXPORT ThreadQueues {
 public:
  // What the background thread does with the entries.
  class Handler {
   public:
    virtual ~Handler() = default;
    // One entry, whose payload starts with an EntryHead; `threadId` is the
    // OS's id of the thread that queued it. May throw.
    virtual void deliver(const char* payload, std::size_t bytes,
                         std::uint64_t threadId) = 0;
    // `count` records dropped by a thread, announced where they were lost.
    // May throw.
    virtual void announceDrops(std::uint64_t count,
                               std::chrono::system_clock::time_point time,
                               std::uint64_t threadId) = 0;
    // Flushes whatever the entries went to. May throw.
    virtual void flushTargets() = 0;
    // A record made elsewhere (a crash's), handed on as the entries are.
    // May throw.
    virtual void deliverNow(const Record& record) = 0;
    // The sink the queues belong to, if they belong to one.
    [[nodiscard]] virtual const common::ILogSink* ownSink() const noexcept {
      return nullptr;
    }

   protected:
    Handler() = default;
    Handler(const Handler&) = default;
    Handler(Handler&&) = default;
    Handler& operator=(const Handler&) = default;
    Handler& operator=(Handler&&) = default;
  };

  // One thread's ring and what the background thread knows of it.
  struct Producer {
    explicit Producer(std::size_t bytes) : ring(bytes) {}
    SpscRing ring;
    std::uint64_t threadId = 0;
    std::thread::id thread;
    // Drops not yet put in an entry's dropsBefore or announced.
    std::atomic<std::uint64_t> pendingDrops{0};
    std::atomic<bool> gone{false};  // the thread has exited
  };

  // Starts the background thread. queueBytes is each thread's ring; `owner`
  // (a static string, "AsyncSink" say) names the owner in reports.
  ThreadQueues(Handler& handler, std::size_t queueBytes, Overflow overflow,
               const char* owner);
  // Calls stop().
  ~ThreadQueues();
  ThreadQueues(const ThreadQueues&) = delete;
  ThreadQueues(ThreadQueues&&) = delete;
  ThreadQueues& operator=(const ThreadQueues&) = delete;
  ThreadQueues& operator=(ThreadQueues&&) = delete;

  // Delivers everything queued, flushes the targets and joins the thread;
  // a failure not yet reported goes to standard error as one line.
  // Idempotent; never throws. The owner calls it before its handler goes.
  void stop() noexcept;

  // The calling thread's producer, made and registered on its first call.
  Producer& producer() {
    detail::ProducerCache& cache = detail::producerCache();
    if (cache.owner == id) {
      return *static_cast<Producer*>(cache.producer);
    }
    Producer& found = producerSlow();
    cache = {id, &found};
    return found;
  }

  // Room for an entry of `bytes` in the producer's ring, with the call begun
  // and `dropsBefore` set from takeDrops(). When the ring is full it waits
  // for room (Block), or counts a drop and returns nullptr (DropNewest, or
  // the background thread itself, which cannot wait for itself). The caller
  // reads the clock next, writes the entry and publishes it.
  char* claim(Producer& producer, std::size_t bytes,
              std::uint32_t& dropsBefore) {
    char* at = producer.ring.reserve(bytes);
    if (at == nullptr) {
      at = waitForRoom(producer, bytes);
      if (at == nullptr) {
        return nullptr;
      }
    }
    dropsBefore = takeDrops(producer);
    producer.ring.beginCall();
    return at;
  }

  // The drops to put into the next entry's dropsBefore.
  static std::uint32_t takeDrops(Producer& producer) noexcept {
    if (producer.pendingDrops.load(std::memory_order_relaxed) == 0) {
      return 0;
    }
    return static_cast<std::uint32_t>(
        producer.pendingDrops.exchange(0, std::memory_order_relaxed));
  }

  // Counts a record dropped by the calling thread.
  void countDrop(Producer& producer) noexcept;

  // Runs `deliver` (with `context`) on the calling thread once every entry
  // of an earlier time than `time` has been delivered, while the background
  // thread holds back later ones and delivers nothing: for a record too
  // large for any ring. From the background thread, runs it at once.
  void deliverInOrder(std::chrono::system_clock::time_point time,
                      void (*deliver)(void*), void* context);

  // Returns once every entry published before the call has been delivered
  // and the handler's flushTargets() has run; then reports a pending
  // failure. From the background thread it does nothing.
  void flush();

  // Whether a caller has something to do besides queuing: a failure to
  // report, or (after fork) a background thread to start. One relaxed load.
  [[nodiscard]] bool attentionNeeded() const noexcept {
    return flags.load(std::memory_order_relaxed) != 0;
  }
  // Starts a missing background thread, then rethrows the first failure
  // not yet reported, as it was thrown; those that followed it before it
  // was reported are only counted (failureCount()). Not from the background
  // thread.
  void attend();

  // Keeps a failure of the handler for attend() or flush() to report.
  void recordFailure(std::exception_ptr failure) noexcept;

  [[nodiscard]] bool onWorkerThread() const noexcept;
  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return dropped.load(std::memory_order_relaxed);
  }
  // Every failure of the handler so far, reported or not.
  [[nodiscard]] std::uint64_t failureCount() const noexcept {
    return failures.load(std::memory_order_relaxed);
  }
  [[nodiscard]] Overflow overflow() const noexcept { return overflowMode; }

 private:
  friend class detail::QueueWorker;

  Producer& producerSlow();
  // claim()'s way when the ring is full.
  char* waitForRoom(Producer& producer, std::size_t bytes);

  const std::uint64_t id;  // never reused, unlike an address
  const Overflow overflowMode;
  std::atomic<std::uint32_t> flags{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failures{0};
  std::unique_ptr<detail::QueueWorker> worker;
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_THREAD_QUEUES_H
