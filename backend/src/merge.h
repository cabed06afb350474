#ifndef TAVIK_BACKEND_MERGE_H
#define TAVIK_BACKEND_MERGE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "queues.h"
#include "tavik/backend/producer.h"

namespace tavik::backend {

// The background thread's merge of every thread's queue into one stream in
// the order of the calls' times (each thread's own in order). An entry is
// taken only once no call that began earlier, on any thread, can still
// publish one: each queue counts the calls begun and ended, and an entry
// must be older than the round's look less the time a store of one core
// takes to be seen by another. Entries read stay in their rings until
// handBack(), so that what was read from them may point into them until
// then. The background thread's alone (or the crashing thread's, once it
// has stopped the background thread).
class Merge {
 public:
  static constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

  // One entry read: its queue's thread, and its payload (the EntryHead
  // first).
  struct Entry {
    const ThreadQueue* queue;
    const char* payload;
    std::size_t bytes;
  };

  // Picks up queues made since the last look, and lets go of those whose
  // thread has exited and whose every entry is read, after handing each to
  // `finished` (which announces its drops). With `listLocked`, the caller
  // holds the queue list's lock (a crash), and none is let go.
  template <typename Finished>
  void refresh(Finished&& finished) {
    bool any = false;
    for (const Slot& slot : slots) {
      if (QueueAccess::finished(*slot.queue)) {
        finished(*slot.queue);
        any = true;
      }
    }
    if (any) {
      QueueList::instance().removeFinished();
    }
    pickUp(false);
  }
  void refresh(bool listLocked) { pickUp(listLocked); }

  // The time before which every entry any thread will publish is visible
  // now: `now` less the visibility delay, or earlier when a call in
  // progress may carry an earlier time: one that began after the last look
  // read the clock after it.
  Ticks safeBound(Ticks now) noexcept;

  // Reads, in time order, the entries earlier than `limit`, handing each to
  // `take` (which returns false to leave that one unread and stop). Returns
  // how many it read.
  template <typename Take>
  std::size_t readUpTo(Ticks limit, Take&& take);

  // Gives the room of every entry read back to its producer, and frees the
  // rings the producers have moved on from.
  void handBack() noexcept;

  // Whether any entry is published and not read (caps aside).
  bool empty();

  // Every queue known now, for fork and crash.
  [[nodiscard]] const std::vector<std::shared_ptr<ThreadQueue>>& queues()
      const noexcept {
    return known;
  }

  // In a fork() child: forgets every queue and entry.
  void forget() noexcept;

  // Asks queues whose ring is larger than queues may be now to move to a
  // smaller one.
  void askOversizedToShrink() noexcept;

 private:
  struct Slot {
    std::shared_ptr<ThreadQueue> queue;
    std::uint64_t seenStarted = 0;
    Ticks bound = kNever;  // the earliest time its call in progress may have
  };

  static EntryHead headOf(const char* payload) noexcept;
  // Picks up the queue list as it is now.
  void pickUp(bool listLocked);
  // The next entry of a slot's queue and the ring it is in, or nullptr.
  const char* peek(Slot& slot, std::size_t& bytes, Ring*& ring);

  std::vector<Slot> slots;
  std::vector<std::shared_ptr<ThreadQueue>> known;
  Ticks lastLook = callTicks();  // the clock read of the last safeBound()
  std::uint64_t seenVersion = 0;
  std::vector<Ring*> retired;  // moved on from; freed at handBack()
};

template <typename Take>
std::size_t Merge::readUpTo(Ticks limit, Take&& take) {
  std::size_t count = 0;
  for (;;) {
    Slot* best = nullptr;
    Ticks bestTime = limit;
    Ticks secondTime = limit;
    for (Slot& slot : slots) {
      std::size_t bytes = 0;
      Ring* ring = nullptr;
      const char* payload = peek(slot, bytes, ring);
      if (payload == nullptr) {
        continue;
      }
      const Ticks time = headOf(payload).time;
      if (time < bestTime) {
        secondTime = bestTime;
        bestTime = time;
        best = &slot;
      } else if (time < secondTime) {
        secondTime = time;
      }
    }
    if (best == nullptr) {
      return count;
    }
    // Entries of one queue in a run, while they stay before every other's.
    std::size_t bytes = 0;
    Ring* ring = nullptr;
    for (const char* payload = peek(*best, bytes, ring);
         payload != nullptr && headOf(payload).time <= secondTime &&
         headOf(payload).time < limit;
         payload = peek(*best, bytes, ring)) {
      if (!take(Entry{best->queue.get(), payload, bytes})) {
        return count;
      }
      ring->advance(bytes);
      QueueAccess::countRead(*best->queue);
      ++count;
    }
  }
}

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_MERGE_H
