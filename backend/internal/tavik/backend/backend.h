#ifndef TAVIK_BACKEND_BACKEND_H
#define TAVIK_BACKEND_BACKEND_H

#include <chrono>
#include <string_view>

#include "tavik/backend/destination.h"
#include "tavik/backend/export.h"
#include "tavik/backend/producer.h"

namespace tavik::backend {

// The one background thread of the process and what callers ask of it. It
// takes the entries of every thread's queue in the order of their times
// (each thread's own in order), reads each back with its decoder and hands
// the records to their destinations in runs. It starts with the first
// destination attached and is never stopped (it outlives static objects);
// after fork() a child starts its own when it first needs one. At a normal
// exit it delivers everything queued and flushes every destination; on a
// crash the crashing thread delivers what was logged before it. Every
// function is thread-safe.
class TAVIK_BACKEND_EXPORT Backend {
 public:
  Backend() = delete;

  // Makes a destination known; starts the thread if there is none. Queues
  // may grow to the destination's queueBytes from now on.
  static void attach(Destination& destination);

  // Delivers every entry queued before the call, flushes the destination's
  // targets, writes a failure not yet reported to standard error and
  // forgets the destination. Never throws. Must not be called from the
  // background thread (from inside a sink), which cannot wait for itself.
  static void detach(Destination& destination) noexcept;

  // Returns once every entry queued before the call has been delivered,
  // drops not yet announced for the destination have been, and its targets
  // have been flushed on the background thread; then rethrows a failure
  // of the destination not yet reported. From the background thread (from
  // inside a sink) it does nothing.
  static void flush(Destination& destination);

  // For a caller after its call: starts a missing thread (after fork())
  // and rethrows a failure of the destination not yet reported.
  static void attend(Destination& destination) {
    if (destination.needsAttention()) {
      destination.attend();
    }
  }

  // Queues a copy of a whole record (every text and field) for a
  // destination from the calling thread, in the order of the call. A zero
  // time, thread or logger name is the call's, the thread's, the
  // destination's. A record too large for any queue is delivered from this
  // thread in its turn (Overflow::Block) or dropped (DropNewest); on the
  // background thread, one that finds no room is dropped; a thread that
  // took the background thread's place delivers it at once.
  static void queueRecord(Destination& destination, const Record& record);

  // The same for a record of a level and a message and nothing else (what
  // a plain sink's write() gives), encoded without a Record in between.
  static void queueMessage(Destination& destination, common::LogLevel level,
                           std::string_view message);

  // Runs `deliver` on the calling thread once every entry of an earlier
  // time has been delivered, while the background thread holds back later
  // ones: for a record too large for any queue. On the background thread,
  // runs it at once. A failure it throws is kept for the destination.
  template <typename Deliver>
  static void deliverInOrder(Destination& destination, Ticks time,
                             Deliver& deliver) {
    deliverInOrder(
        destination, time,
        [](void* context) { (*static_cast<Deliver*>(context))(); }, &deliver);
  }
  static void deliverInOrder(Destination& destination, Ticks time,
                             void (*deliver)(void*), void* context);

  // Runs `run(context)` on the background thread once every entry queued
  // before the call has been delivered, before any queued after it: a
  // change to a destination (its sinks, say) that takes effect at this
  // point of the stream, from the records logged after it. Returns at once;
  // never drops the change.
  static void control(void (*run)(void*) noexcept, void* context);

  // Whether the calling thread is the background thread, a caller
  // delivering in its turn, or a thread that took the background thread's
  // place: a thread that must not wait for the queues.
  [[nodiscard]] static bool onBackendThread() noexcept;

  // Whether the calling thread has taken the background thread's place (on
  // a crash; at an exit whose threads are gone): what it would queue, it
  // delivers at once with deliverHere(), in the order the drain reaches.
  [[nodiscard]] static bool deliversHere() noexcept;
  static void deliverHere(Destination& destination, Records records) noexcept;

  // The system time of a call's ticks, on the background thread.
  [[nodiscard]] static std::chrono::system_clock::time_point timeOf(
      Ticks ticks) noexcept;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_BACKEND_H
