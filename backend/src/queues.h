#ifndef TAVIK_BACKEND_QUEUES_H
#define TAVIK_BACKEND_QUEUES_H

// The threads' queues as the background thread sees them: the list of
// every thread's queue, and what it may do to one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavik/backend/destination.h"
#include "tavik/backend/producer.h"

namespace tavik::backend {

// What a queue's slow path shares with the background thread, under its
// own lock: drops not yet announced, by destination, and whether the
// thread has exited.
// What a queue's slow path shares with the background thread, under its
// own lock: the thread's shares of the destinations' queues, and whether
// the thread has exited.
struct ThreadQueue::Shared {
  std::mutex mutex;
  std::vector<std::unique_ptr<Budget>> budgets;
  std::atomic<bool> gone{false};
};

// The background thread's access to a queue's private parts.
class QueueAccess {
 public:
  // The ring it reads now, after moving past those it has finished: a ring
  // that is drained and followed by another is retired into `retired`, for
  // the caller to free once nothing points into it.
  static Ring& readRing(ThreadQueue& queue, std::vector<Ring*>& retired);

  // The background thread has read one more of the queue's entries.
  static void countRead(ThreadQueue& queue) noexcept {
    queue.entriesRead.store(
        queue.entriesRead.load(std::memory_order_relaxed) + 1,
        std::memory_order_relaxed);
  }
  // The entries published and not read yet.
  static std::uint64_t unread(const ThreadQueue& queue) noexcept {
    return queue.ended.load(std::memory_order_acquire) -
           queue.entriesRead.load(std::memory_order_relaxed);
  }

  // Whether a call of the queue's thread has begun and not been published,
  // and how many have begun.
  static bool callInProgress(const ThreadQueue& queue) noexcept {
    const std::uint64_t done = queue.ended.load(std::memory_order_acquire);
    return queue.started.load(std::memory_order_acquire) != done;
  }
  static std::uint64_t startedCalls(const ThreadQueue& queue) noexcept {
    return queue.started.load(std::memory_order_acquire);
  }

  // The thread has exited.
  static void markGone(ThreadQueue& queue) noexcept;
  // Whether the thread has exited and everything it queued is read.
  static bool finished(ThreadQueue& queue) noexcept;

  // Takes the drops the thread has not announced for a destination and
  // hands their count to `announce`, outside the queue's lock.
  template <typename Announce>
  static void takeDrops(ThreadQueue& queue, const QueueTarget& destination,
                        Announce&& announce) {
    std::uint64_t count = 0;
    {
      const std::lock_guard<std::mutex> lock(queue.shared->mutex);
      for (const auto& budget : queue.shared->budgets) {
        if (budget->target == &destination) {
          count += budget->drops.exchange(0, std::memory_order_relaxed);
        }
      }
      queue.clearDropsBitLocked();
    }
    if (count != 0) {
      announce(count);
    }
  }

  // The background thread has read an entry of `bytes` payload bytes: its
  // room in the destination's share goes back.
  static void credit(Budget& budget, std::size_t bytes) noexcept {
    budget.delivered.store(
        budget.delivered.load(std::memory_order_relaxed) + bytes,
        std::memory_order_release);
  }

  // Asks the thread to move to a ring of the right size at its next call:
  // a smaller one when its ring is larger than queues may be now, or than
  // it needs.
  static void askResize(ThreadQueue& queue) noexcept {
    queue.attention.fetch_or(ThreadQueue::kResize, std::memory_order_relaxed);
  }
  [[nodiscard]] static std::size_t ringBytes(
      const ThreadQueue& queue) noexcept {
    return queue.ringBytes.load(std::memory_order_relaxed);
  }

  // The queue's rings are capped at what is published now (the thread's
  // calls after this are not read), or no longer.
  static void capAtPublished(ThreadQueue& queue) noexcept;
  static void uncap(ThreadQueue& queue) noexcept;

  // In a fork() child: forgets every entry, drop and call (the parent
  // delivers them); the queue of any thread but the calling one is gone.
  static void forgetInChild(ThreadQueue& queue, bool ownThread) noexcept;

  // Frees what the queue still holds; once it is finished.
  static void release(ThreadQueue& queue) noexcept;

  static void setLargestRing(std::size_t bytes) noexcept {
    ThreadQueue::largestRing.store(bytes, std::memory_order_relaxed);
  }
  [[nodiscard]] static std::size_t largestRing() noexcept {
    return ThreadQueue::largestRing.load(std::memory_order_relaxed);
  }
};

// The calling thread's queue, or nullptr when it has queued nothing.
ThreadQueue* ownQueue() noexcept;

// Every thread's queue, for the background thread to find. A queue is
// added when its thread first queues; the background thread lets go of it
// once the thread has exited and the queue is drained.
class QueueList {
 public:
  static QueueList& instance();

  void add(std::shared_ptr<ThreadQueue> queue);

  // The queues now, when they changed since `seen` (then `seen` is moved
  // on); false when they did not. The second form with `mutex` held.
  bool changedSince(std::uint64_t& seen,
                    std::vector<std::shared_ptr<ThreadQueue>>& out);
  bool changedSinceLocked(std::uint64_t& seen,
                          std::vector<std::shared_ptr<ThreadQueue>>& out);

  // Removes queues that are finished.
  void removeFinished();

  // Every queue; the caller holds the list's lock (a fork).
  template <typename Visit>
  void forEachLocked(Visit visit) {
    for (const auto& queue : queues) {
      visit(*queue);
    }
  }

  std::mutex mutex;

 private:
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  std::atomic<std::uint64_t> version{0};
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_QUEUES_H
