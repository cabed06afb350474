#include "worker_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "platform/process.h"
#include "worker.h"

namespace tavik::backend {

void WorkerLifecycle::prepareFork() noexcept {
  QueueList::instance().mutex.lock();
  worker.requests.mutex.lock();
}

void WorkerLifecycle::parentAfterFork() noexcept {
  worker.requests.mutex.unlock();
  QueueList::instance().mutex.unlock();
}

void WorkerLifecycle::childAfterFork() noexcept {
  // What was queued at the fork is the parent's to deliver, and its
  // failures the parent's to report; of the threads, only the one that
  // forked exists here.
  const ThreadQueue* own = ownQueue();
  QueueList& list = QueueList::instance();
  list.forEachLocked([own](ThreadQueue& queue) {
    QueueAccess::forgetInChild(queue, &queue == own);
  });
  worker.delivery.forgetInChild();
  for (Destination* destination : worker.requests.destinations) {
    destination->forgetInChild();
  }
  worker.requests.forgetInChild();
  worker.workerId.store(std::thread::id(), std::memory_order_relaxed);
  worker.turnId.store(std::thread::id(), std::memory_order_relaxed);
  worker.parkRequested.store(false, std::memory_order_relaxed);
  worker.parked.store(false, std::memory_order_relaxed);
  // It still describes the parent's thread; replaced without being
  // destroyed, as there is nothing to join here.
  new (&worker.thread) std::thread();
  Worker::threadMissing.store(true, std::memory_order_relaxed);
  worker.requests.mutex.unlock();
  list.mutex.unlock();
}

WorkerLifecycle::Stop WorkerLifecycle::stopForCrash(
    const CrashContext& crash) noexcept {
  // The background thread stops between two entries, or has stopped: it
  // crashed itself (the crash is on it, or it waits for the first crash to
  // end the process).
  const bool crashedHere = worker.onThread();
  const std::thread::id running =
      worker.workerId.load(std::memory_order_relaxed);
  // From here, what the destinations hand on to AsyncSinks on this thread
  // is delivered at once, in its place.
  worker.takeoverId.store(std::this_thread::get_id(),
                          std::memory_order_relaxed);
  if (crashedHere) {
    return Stop::InWork;
  }
  if (Worker::missing()) {
    return Stop::Between;
  }
  worker.parkRequested.store(true, std::memory_order_relaxed);
  while (!worker.parked.load(std::memory_order_acquire)) {
    if (crash.haltedByCrash != nullptr && crash.haltedByCrash(running)) {
      return Stop::InWork;
    }
    if (crash.expired()) {
      return Stop::Busy;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return Stop::Between;
}

void WorkerLifecycle::finishRunInFlight() noexcept {
  // A crash inside a sink: the record it was writing is lost with it,
  // those after it in the run are delivered.
  const Records flight = worker.delivery.batch.inFlight();
  if (flight.empty()) {
    return;
  }
  const Record* at = worker.progress != nullptr ? *worker.progress : nullptr;
  Destination* destination = worker.delivery.batch.destination();
  worker.delivery.batch.forget();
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

void WorkerLifecycle::crashDeliver(const Record& record,
                                   const CrashContext& crash) noexcept {
  const Stop stop = stopForCrash(crash);
  if (stop == Stop::Busy) {
    return;  // busy in a sink for too long: its records stay
  }
  if (stop == Stop::InWork) {
    finishRunInFlight();
  }
  try {
    if (lockBefore(worker.requests.mutex, crash)) {
      worker.delivery.copyLiveLocked();
      worker.requests.mutex.unlock();
    }
    // What the threads publish from now on was logged after the crash: it
    // is not waited for, and not delivered.
    QueueList& list = QueueList::instance();
    if (lockBefore(list.mutex, crash)) {
      worker.delivery.merge.refresh(true);
      list.mutex.unlock();
    }
    for (const auto& queue : worker.delivery.merge.queues()) {
      QueueAccess::capAtPublished(*queue);
    }
    worker.delivery.batch.deliver(
        true);  // a run read but not delivered when it stopped
    worker.delivery.drainHere(true);
    for (Destination* destination : worker.delivery.live()) {
      if (crash.expired()) {
        return;
      }
      if (!destination->crashRecordSeen) {
        worker.delivery.batch.addRecord(*destination, record);
        worker.delivery.batch.deliver(true);
        worker.delivery.drainHere(true);
      }
    }
    worker.delivery.flushTargets({nullptr});
  } catch (...) {
    // Nobody is left to report to.
  }
}

void WorkerLifecycle::exitFinish(const CrashContext& limit) noexcept {
  if (worker.onThread()) {
    return;  // exit() from inside a sink: nothing here can wait for itself
  }
  try {
    if (!Worker::missing() && !platform::threadHasEnded(worker.thread)) {
      std::unique_lock<std::mutex> lock(worker.requests.mutex);
      const std::uint64_t request =
          worker.requests.askFlush(nullptr, callTicks());
      const bool done = worker.requests.progress.wait_until(
          lock, limit.deadline,
          [&] { return worker.requests.flushDone >= request; });
      lock.unlock();
      if (!done) {
        reportLeftBehind(limit);
      } else if (platform::exitEndsThreadsMidway()) {
        parkForExit(limit);
      }
      return;
    }
    // No background thread (a fork() child that never started one), or it
    // has ended (Windows ends the other threads before a DLL's exit
    // handlers): this thread delivers.
    if (!lockBefore(worker.requests.mutex, limit)) {
      return;
    }
    worker.delivery.copyLiveLocked();
    worker.requests.mutex.unlock();
    worker.takeoverId.store(std::this_thread::get_id(),
                            std::memory_order_relaxed);
    QueueList& list = QueueList::instance();
    if (lockBefore(list.mutex, limit)) {
      worker.delivery.merge.refresh(true);
      list.mutex.unlock();
    }
    worker.delivery.batch.forget();
    worker.delivery.drainHere(false);
    worker.delivery.flushTargets({nullptr});
  } catch (...) {
    // The process is ending; nothing is left to report to.
  }
}

void WorkerLifecycle::reportLeftBehind(const CrashContext& limit) noexcept {
  // The background thread is still busy in a sink: what it has not read
  // yet is left behind, and so may be the run it is writing.
  std::uint64_t left = 0;
  QueueList& list = QueueList::instance();
  const CrashContext shortly{limit.deadline + std::chrono::milliseconds(100),
                             false};
  if (lockBefore(list.mutex, shortly)) {
    list.forEachLocked(
        [&](const ThreadQueue& queue) { left += QueueAccess::unread(queue); });
    list.mutex.unlock();
  }
  std::fprintf(stderr,
               "tavik: a sink was still writing at exit after 10 s; %llu "
               "queued %s not delivered, and the records it was writing may "
               "not be either\n",
               static_cast<unsigned long long>(left),
               left == 1 ? "record was" : "records were");
}

void WorkerLifecycle::parkForExit(const CrashContext& limit) noexcept {
  worker.parkRequested.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(worker.requests.mutex);
    worker.requests.wake.notify_one();
  }
  while (!worker.parked.load(std::memory_order_acquire)) {
    if (limit.expired()) {
      return;  // busy in a sink: it stays the one that delivers
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // What this thread logs from here on (static destructors) is delivered
  // at once, and a destination going away waits for nobody.
  worker.takeoverId.store(std::this_thread::get_id(),
                          std::memory_order_relaxed);
}

std::size_t WorkerLifecycle::ownSinks(const common::ILogSink** out,
                                      std::size_t capacity) const noexcept {
  // Read without the lock, which a crash cannot count on: the list changes
  // only as destinations come and go.
  std::size_t count = 0;
  for (const Destination* destination : worker.requests.destinations) {
    if (const common::ILogSink* own = destination->sink();
        own != nullptr && count < capacity) {
      out[count++] = own;
    }
  }
  return count;
}

}  // namespace tavik::backend
