// The background thread's part in fork(), a crash and the exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "platform/process.h"
#include "worker.h"

namespace tavik::backend {

void Worker::prepareFork() noexcept {
  QueueList::instance().mutex.lock();
  requests.mutex.lock();
}

void Worker::parentAfterFork() noexcept {
  requests.mutex.unlock();
  QueueList::instance().mutex.unlock();
}

void Worker::childAfterFork() noexcept {
  // What was queued at the fork is the parent's to deliver, and its
  // failures the parent's to report; of the threads, only the one that
  // forked exists here.
  const ThreadQueue* own = ownQueue();
  QueueList& list = QueueList::instance();
  list.forEachLocked([own](ThreadQueue& queue) {
    QueueAccess::forgetInChild(queue, &queue == own);
  });
  merge.forget();
  batch.forget();
  for (Destination* destination : destinations) {
    destination->forgetInChild();
  }
  liveCopy.clear();
  liveVersion = ~std::uint64_t{0};
  requests.forgetInChild();
  workerId.store(std::thread::id(), std::memory_order_relaxed);
  turnId.store(std::thread::id(), std::memory_order_relaxed);
  parkRequested.store(false, std::memory_order_relaxed);
  parked.store(false, std::memory_order_relaxed);
  // It still describes the parent's thread; replaced without being
  // destroyed, as there is nothing to join here.
  new (&thread) std::thread();
  threadMissing.store(true, std::memory_order_relaxed);
  requests.mutex.unlock();
  list.mutex.unlock();
}

std::size_t Worker::drainHere(bool crashing) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t count = deliverUpTo(Merge::kNever, crashing);
    total += count;
    if (count == 0) {
      return total;
    }
  }
}

Worker::Stop Worker::stopForCrash(const CrashContext& crash) noexcept {
  // The background thread stops between two entries, or has stopped: it
  // crashed itself (the crash is on it, or it waits for the first crash to
  // end the process).
  const bool crashedHere = onThread();
  const std::thread::id worker = workerId.load(std::memory_order_relaxed);
  // From here, what the destinations hand on to AsyncSinks on this thread
  // is delivered at once, in its place.
  takeoverId.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (crashedHere) {
    return Stop::InWork;
  }
  if (missing()) {
    return Stop::Between;
  }
  parkRequested.store(true, std::memory_order_relaxed);
  while (!parked.load(std::memory_order_acquire)) {
    if (crash.haltedByCrash != nullptr && crash.haltedByCrash(worker)) {
      return Stop::InWork;
    }
    if (crash.expired()) {
      return Stop::Busy;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return Stop::Between;
}

void Worker::finishRunInFlight() noexcept {
  // A crash inside a sink: the record it was writing is lost with it,
  // those after it in the run are delivered.
  const Records flight = batch.inFlight();
  if (flight.empty()) {
    return;
  }
  const Record* at = progress != nullptr ? *progress : nullptr;
  Destination* destination = batch.destination();
  batch.forget();
  if (at < flight.begin() || at >= flight.end()) {
    return;
  }
  const Records rest(at + 1, static_cast<std::size_t>(flight.end() - at - 1));
  try {
    if (!rest.empty()) {
      destination->deliver(rest);
    }
  } catch (...) {
    // Nobody is left to report to.
  }
}

void Worker::crashDeliver(const Record& record,
                          const CrashContext& crash) noexcept {
  const Stop stop = stopForCrash(crash);
  if (stop == Stop::Busy) {
    return;  // busy in a sink for too long: its records stay
  }
  if (stop == Stop::InWork) {
    finishRunInFlight();
  }
  try {
    if (lockBefore(requests.mutex, crash)) {
      liveCopy = destinations;
      liveVersion = destinationsVersion;
      requests.mutex.unlock();
    }
    // What the threads publish from now on was logged after the crash: it
    // is not waited for, and not delivered.
    QueueList& list = QueueList::instance();
    if (lockBefore(list.mutex, crash)) {
      merge.refresh(true);
      list.mutex.unlock();
    }
    for (const auto& queue : merge.queues()) {
      QueueAccess::capAtPublished(*queue);
    }
    batch.deliver(true);  // a run read but not delivered when it stopped
    drainHere(true);
    for (Destination* destination : liveCopy) {
      if (crash.expired()) {
        return;
      }
      if (!destination->crashRecordSeen) {
        batch.addRecord(*destination, record);
        batch.deliver(true);
        drainHere(true);
      }
    }
    flushTargets({nullptr});
  } catch (...) {
    // Nobody is left to report to.
  }
}

void Worker::exitFinish(const CrashContext& limit) noexcept {
  if (onThread()) {
    return;  // exit() from inside a sink: nothing here can wait for itself
  }
  try {
    if (!missing() && !platform::threadHasEnded(thread)) {
      std::unique_lock<std::mutex> lock(requests.mutex);
      const std::uint64_t request = requests.askFlush(nullptr, callTicks());
      const bool done = requests.progress.wait_until(
          lock, limit.deadline, [&] { return requests.flushDone >= request; });
      lock.unlock();
      if (!done) {
        std::fputs(
            "tavik: records still queued at exit were not all delivered "
            "within 10 s\n",
            stderr);
      } else if (platform::exitEndsThreadsMidway()) {
        parkForExit(limit);
      }
      return;
    }
    // No background thread (a fork() child that never started one), or it
    // has ended (Windows ends the other threads before a DLL's exit
    // handlers): this thread delivers.
    if (!lockBefore(requests.mutex, limit)) {
      return;
    }
    liveCopy = destinations;
    liveVersion = destinationsVersion;
    requests.mutex.unlock();
    takeoverId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    QueueList& list = QueueList::instance();
    if (lockBefore(list.mutex, limit)) {
      merge.refresh(true);
      list.mutex.unlock();
    }
    batch.forget();
    drainHere(false);
    flushTargets({nullptr});
  } catch (...) {
    // The process is ending; nothing is left to report to.
  }
}

void Worker::parkForExit(const CrashContext& limit) noexcept {
  parkRequested.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(requests.mutex);
    requests.wake.notify_one();
  }
  while (!parked.load(std::memory_order_acquire)) {
    if (limit.expired()) {
      return;  // busy in a sink: it stays the one that delivers
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // What this thread logs from here on (static destructors) is delivered
  // at once, and a destination going away waits for nobody.
  takeoverId.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

std::size_t Worker::ownSinks(const common::ILogSink** out,
                             std::size_t capacity) const noexcept {
  // Read without the lock, which a crash cannot count on: the list changes
  // only as destinations come and go.
  std::size_t count = 0;
  for (const Destination* destination : destinations) {
    if (const common::ILogSink* own = destination->sink();
        own != nullptr && count < capacity) {
      out[count++] = own;
    }
  }
  return count;
}

}  // namespace tavik::backend
