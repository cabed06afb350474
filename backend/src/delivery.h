#ifndef TAVIK_BACKEND_DELIVERY_H
#define TAVIK_BACKEND_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch.h"
#include "merge.h"
#include "requests.h"
#include "tavik/backend/destination.h"

namespace tavik::backend {

// Reads every thread's queue in the order of the calls (Merge) and hands
// each attached destination its records in runs (Batch); announces drops
// and flushes the destinations' targets. It learns which destinations are
// attached from the requests' list, copied under its lock when that
// changes. The background thread's alone, or the one thread that has taken
// its place (a crash, an exit); what a destination's sinks throw is kept
// by the destination.
class Delivery {
 public:
  explicit Delivery(Requests& requests);

  // Every entry before `limit`, delivered in runs; returns how many were
  // read. `beforeEach`, when given, runs before each entry is handed on
  // (where the background thread stops when a crash asks it to).
  std::size_t upTo(Ticks limit, bool crashing,
                   void (*beforeEach)(void*) = nullptr,
                   void* context = nullptr);
  // Everything queued, by whichever thread calls it.
  std::size_t drainHere(bool crashing);

  // Announces a thread's drops not announced yet, for every destination.
  void announceDrops(ThreadQueue& queue) noexcept;
  // Announces the drops not yet announced for these destinations (every
  // one with null in the list), then flushes their targets.
  void flushTargets(const std::vector<Destination*>& which) noexcept;

  // The attached destinations as last copied; copyLiveLocked() copies them
  // now, the requests' lock held.
  [[nodiscard]] const std::vector<Destination*>& live() const noexcept {
    return liveCopy;
  }
  void copyLiveLocked();
  // In a fork() child: nothing read, nothing copied.
  void forgetInChild() noexcept;

  Merge merge;
  Batch batch;

 private:
  // A Warn record for the destination's drops on the thread not announced
  // yet, if any.
  void announceDropsOf(ThreadQueue& queue, Destination& destination);
  // Whether a destination is attached (so that its entries are delivered).
  bool attached(const QueueTarget* target);

  Requests& requests;
  std::vector<Destination*> liveCopy;
  std::uint64_t liveVersion = ~std::uint64_t{0};
  std::vector<Destination*> flushTargetList;  // flushTargets()'
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_DELIVERY_H
