/*
 * Moves entries from the threads' queues to their destinations. Merge yields them in call order,
 * Batch collects neighbours with the same destination, and each run is delivered when the
 * destination changes, the batch is full or the reading ends. Destinations are looked up in a
 * private copy of the requests' list, refreshed under the requests' mutex when its version has
 * moved. Sinks are called with that mutex released.
 */
#include "delivery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

namespace tavik::backend {

Delivery::Delivery(Requests& requests) : requests(requests) {
  flushTargetList.reserve(16);
}

void Delivery::copyLiveLocked() {
  liveCopy = requests.destinations;
  liveVersion = requests.destinationsVersion;
}

void Delivery::forgetInChild() noexcept {
  merge.forget();
  batch.forget();
  liveCopy.clear();
  // No longer matches the version copied before the fork, so the next comparison copies the list
  // afresh.
  liveVersion = ~std::uint64_t{0};
}

// Compares addresses only and never reads through `target`, whose destination may no longer exist.
bool Delivery::attached(const QueueTarget* target) {
  const auto named = [target](const Destination* destination) {
    return static_cast<const QueueTarget*>(destination) == target;
  };
  if (std::any_of(liveCopy.begin(), liveCopy.end(), named)) {
    return true;
  }
  // Attached since the copy was made, perhaps: the caller attached it before
  // it queued anything for it.
  {
    const std::lock_guard<std::mutex> lock(requests.mutex);
    if (liveVersion != requests.destinationsVersion) {
      copyLiveLocked();
    }
  }
  return std::any_of(liveCopy.begin(), liveCopy.end(), named);
}

std::size_t Delivery::upTo(Ticks limit, bool crashing,
                           void (*beforeEach)(void*), void* context) {
  const std::size_t count =
      merge.readUpTo(limit, [&](const Merge::Entry& entry) {
        if (beforeEach != nullptr) {
          beforeEach(context);
        }
        EntryHead head{};
        std::memcpy(&head, entry.payload, sizeof head);
        // Credited before the attachment check, so that an entry nobody takes still gives its
        // bytes back to the budget.
        QueueAccess::credit(*head.budget, entry.bytes);
        if (!attached(head.budget->readerTarget)) {
          return true;  // its destination is gone: nobody takes it
        }
        if (!batch.takes(Destination::of(*head.budget->readerTarget))) {
          batch.deliver(crashing);
        }
        batch.add(entry, head);
        return true;
      });
  // Comes before handBack(): the batched records' texts may still point into the queues' memory.
  batch.deliver(crashing);
  merge.handBack();
  return count;
}

// Repeats until a pass reads nothing, which picks up entries queued during an earlier pass: passes
// of 5, 2 and 0 return 7.
std::size_t Delivery::drainHere(bool crashing) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t count = upTo(Merge::kNever, crashing);
    total += count;
    if (count == 0) {
      return total;
    }
  }
}

void Delivery::announceDropsOf(ThreadQueue& queue, Destination& destination) {
  std::array<char, Destination::kNoticeBytes> text{};
  QueueAccess::takeDrops(queue, destination, [&](std::uint64_t count) {
    Record notice;
    notice.level = common::LogLevel::Warn;
    notice.time = std::chrono::system_clock::now();
    notice.message = destination.dropNotice(count, text.data());
    notice.threadId = queue.threadId();
    notice.loggerName = destination.loggerName();
    batch.addRecord(destination, notice);
    // Delivered at once, since the message lies in this function's local buffer. The batch must be
    // empty on entry, as upTo() leaves it, because addRecord() does not check for another
    // destination.
    batch.deliver();
  });
}

void Delivery::announceDrops(ThreadQueue& queue) noexcept {
  {
    const std::lock_guard<std::mutex> lock(requests.mutex);
    if (liveVersion != requests.destinationsVersion) {
      copyLiveLocked();
    }
  }
  for (Destination* destination : liveCopy) {
    try {
      announceDropsOf(queue, *destination);
    } catch (...) {
      destination->recordFailure(std::current_exception());
    }
  }
}

void Delivery::flushTargets(const std::vector<Destination*>& which) noexcept {
  // A single null in the list selects every attached destination.
  const bool all =
      std::find(which.begin(), which.end(), nullptr) != which.end();
  std::vector<Destination*>& targets = flushTargetList;
  targets.clear();
  {
    const std::lock_guard<std::mutex> lock(requests.mutex);
    // Walks the attached list rather than `which`, so a requested destination that has been
    // detached is passed over without being touched.
    for (Destination* destination : requests.destinations) {
      if (all ||
          std::find(which.begin(), which.end(), destination) != which.end()) {
        targets.push_back(destination);
      }
    }
  }
  for (Destination* destination : targets) {
    try {
      // Drops not announced with a later record are announced now.
      for (const auto& queue : merge.queues()) {
        // Before flushTargets(), so that the notices are covered by the same flush.
        announceDropsOf(*queue, *destination);
      }
      destination->flushTargets();
    } catch (...) {
      // Kept for this destination alone; the loop goes on to flush the others.
      destination->recordFailure(std::current_exception());
    }
  }
}

}  // namespace tavik::backend
