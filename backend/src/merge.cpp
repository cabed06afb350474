#include "merge.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tavik::backend {
namespace {

// How long a store of one core takes, at the most, to be seen by another.
// A call that began before the background thread looked, but whose start it
// could not see yet, began no earlier than this before the look.
// Read at first use: the clock calls read is chosen at the first call.
Ticks visibility() noexcept {
  static const Ticks ticks = ticksOf(std::chrono::microseconds(20));
  return ticks;
}

}  // namespace

EntryHead Merge::headOf(const char* payload) noexcept {
  EntryHead head{};
  std::memcpy(&head, payload, sizeof head);
  return head;
}

void Merge::pickUp(bool listLocked) {
  QueueList& list = QueueList::instance();
  const bool changed = listLocked ? list.changedSinceLocked(seenVersion, known)
                                  : list.changedSince(seenVersion, known);
  if (!changed) {
    return;
  }
  std::vector<Slot> kept;
  kept.reserve(known.size());
  for (const auto& queue : known) {
    Slot slot;
    slot.queue = queue;
    for (const Slot& old : slots) {
      if (old.queue == queue) {
        slot = old;
      }
    }
    kept.push_back(std::move(slot));
  }
  slots = std::move(kept);
}

Ticks Merge::safeBound(Ticks now) noexcept {
  Ticks bound = now - visibility();
  for (Slot& slot : slots) {
    const ThreadQueue& queue = *slot.queue;
    const std::uint64_t started = QueueAccess::startedCalls(queue);
    if (!QueueAccess::callInProgress(queue)) {
      slot.seenStarted = started;
      slot.bound = kNever;
      continue;
    }
    if (started != slot.seenStarted) {
      // Begun after the last look, whose clock read came first.
      slot.seenStarted = started;
      slot.bound = lastLook - visibility();
    }
    bound = std::min(bound, slot.bound);
  }
  lastLook = now;
  return bound;
}

const char* Merge::peek(Slot& slot, std::size_t& bytes, Ring*& ring) {
  // A ring moved on from is freed only at handBack(): records read from it
  // may still point into it.
  ring = &QueueAccess::readRing(*slot.queue, retired);
  return ring->peek(bytes);
}

void Merge::handBack() noexcept {
  for (Slot& slot : slots) {
    QueueAccess::readRing(*slot.queue, retired).handBack();
  }
  for (Ring* ring : retired) {
    delete ring;  // NOLINT(cppcoreguidelines-owning-memory)
  }
  retired.clear();
}

bool Merge::empty() {
  for (Slot& slot : slots) {
    std::size_t bytes = 0;
    Ring* ring = nullptr;
    if (peek(slot, bytes, ring) != nullptr) {
      return false;
    }
  }
  return true;
}

void Merge::forget() noexcept {
  // The rings retired here are copies of the parent's, left to the child
  // unfreed: a fork() child must not call the allocator before it runs on,
  // as another thread of the parent may have been inside it.
  retired.clear();
  slots.clear();
  known.clear();
  seenVersion = 0;
  lastLook = callTicks();
}

void Merge::askOversizedToShrink() noexcept {
  const std::size_t largest = QueueAccess::largestRing();
  for (const Slot& slot : slots) {
    if (QueueAccess::ringBytes(*slot.queue) > largest) {
      QueueAccess::askResize(*slot.queue);
    }
  }
}

}  // namespace tavik::backend
