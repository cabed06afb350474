#ifndef TAVIK_BACKEND_REQUESTS_H
#define TAVIK_BACKEND_REQUESTS_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "tavik/backend/destination.h"
#include "tavik/backend/producer.h"

namespace tavik::backend {

// What callers ask of the background thread and wait for, under its lock,
// and the destinations attached to it: flushes (every entry queued before, then
// the destinations' targets), and turns (a record too large for any queue,
// delivered by its caller once everything before it is). The background thread
// serves them between rounds; a caller waits on `progress`, and the background
// thread sleeps on `wake` when it has nothing to do.
struct Requests {
  static constexpr Ticks kNoTime = std::numeric_limits<Ticks>::min();

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable progress;

  // Flushes: asked for and done, the latest time asked for, and whose
  // targets to flush once everything before that time is delivered.
  std::uint64_t flushAsked = 0;
  std::uint64_t flushDone = 0;
  Ticks flushTime = kNoTime;
  std::vector<Destination*> toFlush;

  // Changes to make on the background thread at a point of the stream: once
  // every entry of an earlier time is delivered, before any later one.
  struct Control {
    Ticks time;
    void (*run)(void*) noexcept;
    void* context;
  };
  std::vector<Control> controls;

  // The turn of a caller's record: set, ready (everything before it is
  // delivered, and nothing is until it is done), begun and done.
  bool turnSet = false;
  bool turnReady = false;
  Ticks turnTime = 0;
  std::uint64_t turnsBegun = 0;
  std::uint64_t turnsDone = 0;

  // The attached destinations, and a count of their changes.
  std::vector<Destination*> destinations;
  std::uint64_t destinationsVersion = 0;

  // Under `mutex`: asks for a flush of `destination` (of every destination
  // with null) at `now`; returns the request's number.
  std::uint64_t askFlush(Destination* destination, Ticks now) {
    flushTime = std::max(flushTime, now);
    if (std::find(toFlush.begin(), toFlush.end(), destination) ==
        toFlush.end()) {
      toFlush.push_back(destination);
    }
    wake.notify_one();
    return ++flushAsked;
  }

  [[nodiscard]] bool idle() const noexcept {
    return flushDone == flushAsked && (!turnSet || turnReady) &&
           controls.empty();
  }

  // Where a round stops for the earliest control: just after its time, so
  // that entries of the same time come before it (a control's time is read
  // after the caller's earlier calls, and before its later ones).
  [[nodiscard]] Ticks firstControl(Ticks otherwise) const noexcept {
    Ticks first = otherwise;
    for (const Control& control : controls) {
      first = std::min(first, control.time + 1);
    }
    return first;
  }

  // In a fork() child: nobody waits, and the condition variables describe
  // the parent's waiters; they are replaced without being destroyed.
  void forgetInChild() noexcept {
    flushAsked = 0;
    flushDone = 0;
    flushTime = kNoTime;
    toFlush.clear();
    turnSet = false;
    turnReady = false;
    turnsDone = turnsBegun;
    controls.clear();
    new (&wake) std::condition_variable();
    new (&progress) std::condition_variable();
  }
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_REQUESTS_H
