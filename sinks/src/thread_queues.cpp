#include "tavik/sinks/thread_queues.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/crash.h"
#include "platform/per_thread.h"
#include "registry.h"
#include "tavik/sinks/record.h"

namespace tavik::sinks {
namespace {

using Clock = std::chrono::system_clock;
using Ticks = std::int64_t;

Ticks nowTicks() noexcept { return Clock::now().time_since_epoch().count(); }

Ticks toTicks(std::chrono::nanoseconds span) noexcept {
  return std::chrono::duration_cast<Clock::duration>(span).count();
}

// How long a store of one core takes, at the most, to be seen by another.
// A call that began before the background thread looked, but whose start it
// could not see yet, began no earlier than this before the look.
const Ticks kVisibility = toTicks(std::chrono::microseconds(20));

// The background thread's sleeps when it finds nothing to do: short at
// first, then longer, up to a millisecond.
constexpr std::chrono::microseconds kFirstSleep{50};
constexpr std::chrono::microseconds kLongestSleep{1000};
// A round that delivered this many records goes straight on to the next.
constexpr std::size_t kBusyRound = 256;

constexpr std::uint32_t kFailurePending = 1;
constexpr std::uint32_t kWorkerMissing = 2;

constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

std::atomic<std::uint64_t> nextOwnerId{1};

// Every producer the calling thread has, by owner; at the thread's exit
// each is marked gone, for its owner to free once drained.
struct ThreadProducers {
  ThreadProducers() = default;
  ThreadProducers(const ThreadProducers&) = delete;
  ThreadProducers& operator=(const ThreadProducers&) = delete;
  ThreadProducers(ThreadProducers&&) = delete;
  ThreadProducers& operator=(ThreadProducers&&) = delete;
  ~ThreadProducers() {
    for (auto& entry : entries) {
      entry.second->gone.store(true, std::memory_order_release);
    }
  }
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ThreadQueues::Producer>>>
      entries;
};

ThreadProducers& threadProducers() {
  static platform::PerThread<ThreadProducers> producers;
  return producers.get();
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string failureText(const std::exception_ptr& first, std::uint64_t later) {
  std::string text = "inner sink failed: " + describe(first);
  if (later != 0) {
    text += " (and " + std::to_string(later) +
            (later == 1 ? " more failure)" : " more failures)");
  }
  return text;
}

}  // namespace

namespace detail {

// The background thread and everything the callers share with it. Rounds:
// read the clock, look at every ring, work out the time before which every
// entry is surely visible (no call in progress may still publish an earlier
// one), deliver the visible entries before it in time order, then serve
// flushes, in-order deliveries from callers, and the stop.
class QueueWorker final : public Participant {
 public:
  using Producer = ThreadQueues::Producer;

  QueueWorker(ThreadQueues& owner, ThreadQueues::Handler& handler,
              std::size_t queueBytes, const char* ownerName)
      : queues(owner), target(handler), bytes(queueBytes), name(ownerName) {}

  void start() {
    thread = std::thread([this] { run(); });
    enroll(*this, Stage::Queue);
  }

  // --- The callers' side.

  std::shared_ptr<Producer> registerProducer() {
    auto producer = std::make_shared<Producer>(bytes);
    producer->threadId = currentThreadId();
    producer->thread = std::this_thread::get_id();
    const std::lock_guard<std::mutex> lock(mutex);
    producers.push_back(producer);
    listVersion.fetch_add(1, std::memory_order_release);
    return producer;
  }

  void ensureWorker() {
    const std::lock_guard<std::mutex> lock(mutex);
    ensureWorkerLocked();
  }

  void ensureWorkerLocked() {
    if (workerMissing) {
      workerMissing = false;
      queues.flags.fetch_and(~kWorkerMissing, std::memory_order_relaxed);
      thread = std::thread([this] { run(); });
    }
  }

  // On the background thread, or on a caller's thread while it delivers a
  // record in its turn: a thread the queues must not make wait for itself.
  [[nodiscard]] bool onWorker() const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    return self == workerThread.load(std::memory_order_relaxed) ||
           self == turnThread.load(std::memory_order_relaxed);
  }

  void flush() {
    if (onWorker()) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ensureWorkerLocked();
    const std::uint64_t request = ++flushRequested;
    flushTime = std::max(flushTime, nowTicks());
    wake.notify_one();
    progress.wait(lock, [&] { return flushDone >= request; });
    throwPendingLocked(lock);
  }

  void deliverInOrder(Ticks time, void (*deliver)(void*), void* context) {
    if (onWorker()) {
      deliver(context);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ensureWorkerLocked();
    progress.wait(lock, [&] { return !barrierSet; });
    barrierSet = true;
    barrierReady = false;
    barrierTime = time;
    const std::uint64_t turn = ++barrierTurn;
    wake.notify_one();
    progress.wait(lock, [&] { return barrierReady; });
    lock.unlock();
    turnThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    try {
      deliver(context);
    } catch (...) {
      recordFailure(std::current_exception());
    }
    turnThread.store(std::thread::id(), std::memory_order_relaxed);
    lock.lock();
    barrierSet = false;
    barrierDone = turn;
    progress.notify_all();
  }

  void recordFailure(std::exception_ptr failure) noexcept {
    queues.failures.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(mutex);
    if (firstFailure == nullptr) {
      firstFailure = std::move(failure);
    } else {
      ++laterFailures;
    }
    queues.flags.fetch_or(kFailurePending, std::memory_order_relaxed);
  }

  void attend() {
    std::unique_lock<std::mutex> lock(mutex);
    ensureWorkerLocked();
    throwPendingLocked(lock);
  }

  void stop() noexcept {
    withdraw(*this);
    try {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
          return;
        }
        stopped = true;
        ensureWorkerLocked();
        stopping = true;
        wake.notify_one();
      }
      thread.join();
      if (firstFailure != nullptr) {
        const std::string line = std::string("tavik ") + name + ": " +
                                 failureText(firstFailure, laterFailures) +
                                 "\n";
        std::fputs(line.c_str(), stderr);
      }
    } catch (...) {
      // Nothing is left to report to, and stop() must not throw.
    }
  }

  // --- Around fork(), in the forking thread and then in each process.

  void prepareFork() noexcept override { mutex.lock(); }

  void parentAfterFork() noexcept override { mutex.unlock(); }

  // --- On a crash, on the crashing thread.

  // Stops the background thread where it stands between two entries (or
  // takes its place when the crash is on it), then delivers everything the
  // rings hold, announces drops, and delivers `record`.
  void crashDeliver(const Record& record,
                    const CrashContext& crash) noexcept override {
    bool workerCrashed = onWorker();
    if (!workerCrashed) {
      parkRequested.store(true, std::memory_order_relaxed);
      while (!parked.load(std::memory_order_acquire)) {
        if (platform::haltedByCrash(
                workerThread.load(std::memory_order_relaxed))) {
          workerCrashed = true;  // it crashed too, and stopped for good
          break;
        }
        if (crash.expired()) {
          return;  // busy in a sink for too long: its records stay
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (workerCrashed && deliveringRing != nullptr) {
      // The entry being delivered is the one that crashed: it goes.
      deliveringRing->pop(deliveringBytes);
      deliveringRing = nullptr;
    }
    if (lockBefore(mutex, crash)) {
      try {
        std::vector<std::shared_ptr<Producer>> finished;
        keepLiveSlots(finished);
      } catch (...) {
        // The slots known so far are drained all the same.
      }
      mutex.unlock();
    }
    deliverUpTo(kNever);
    for (Slot& slot : slots) {
      announce(*slot.producer);
    }
    try {
      target.deliverNow(record);
      target.flushTargets();
    } catch (...) {
      // Nobody is left to report to.
    }
  }

  [[nodiscard]] const common::ILogSink* sink() const noexcept override {
    return target.ownSink();
  }

  void childAfterFork() noexcept override {
    // The parent's thread delivers what is queued and reports the parent's
    // failures; of the threads, only the one that forked exists here.
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& producer : producers) {
      producer->ring.reset();
      producer->pendingDrops.store(0, std::memory_order_relaxed);
      if (producer->thread != self) {
        producer->gone.store(true, std::memory_order_relaxed);
      }
    }
    slots.clear();
    seenVersion = 0;
    flushRequested = 0;
    flushDone = 0;
    flushTime = std::numeric_limits<Ticks>::min();
    barrierSet = false;
    barrierReady = false;
    barrierDone = barrierTurn;
    turnThread.store(std::thread::id(), std::memory_order_relaxed);
    firstFailure = nullptr;
    laterFailures = 0;
    queues.flags.store(kWorkerMissing, std::memory_order_relaxed);
    workerThread.store(std::thread::id(), std::memory_order_relaxed);
    // These still describe the parent's thread and waiters; they are
    // replaced without being destroyed, as there is nothing to join or wake.
    new (&thread) std::thread();
    new (&wake) std::condition_variable();
    new (&progress) std::condition_variable();
    workerMissing = true;
    mutex.unlock();
  }

 private:
  // What the background thread knows of one producer.
  struct Slot {
    std::shared_ptr<Producer> producer;
    std::uint64_t seenStarted = 0;
    Ticks bound = kNever;  // the earliest time its call in progress may have
  };

  // Where the background thread waits for the end, once a crash has asked
  // it to stay out of the way.
  void parkIfAsked() noexcept {
    if (!parkRequested.load(std::memory_order_relaxed) ||
        std::this_thread::get_id() !=
            workerThread.load(std::memory_order_relaxed)) {
      return;  // the crashing thread itself delivers here
    }
    parked.store(true, std::memory_order_release);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  void run() noexcept {
    workerThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    Ticks previousRound = nowTicks();
    std::chrono::microseconds sleep{0};
    for (;;) {
      parkIfAsked();
      const Ticks now = nowTicks();
      refreshSlots();
      const Ticks bound = safeBound(now, previousRound);
      previousRound = now;
      bool stopNow = false;
      Ticks deliverBefore = bound;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stopNow = stopping;
        if (stopNow) {
          deliverBefore = kNever;
        }
        if (barrierSet && !barrierReady) {
          deliverBefore = std::min(deliverBefore, barrierTime);
        }
      }
      if (stopNow) {
        // The slots were read before the stop was seen: a thread may have
        // registered, queued and exited in between, and the last round must
        // know its ring. Every registration came before stop() was called.
        refreshSlots();
      }
      const std::size_t delivered = deliverUpTo(deliverBefore);
      for (Slot& slot : slots) {
        slot.producer->ring.handBack();
      }
      if (serveRequests(bound, stopNow)) {
        return;
      }
      if (delivered >= kBusyRound) {
        sleep = std::chrono::microseconds(0);
        continue;  // keep up with a stream of records
      }
      // Little or nothing to do: sleep, longer each time nothing came, so
      // that the callers' cache lines are left alone meanwhile.
      sleep = delivered != 0
                  ? kFirstSleep
                  : std::clamp(sleep * 2, kFirstSleep, kLongestSleep);
      std::unique_lock<std::mutex> lock(mutex);
      if (!stopping && flushDone == flushRequested &&
          (!barrierSet || barrierReady)) {
        wake.wait_for(lock, sleep);
      }
    }
  }

  // Picks up producers registered since the last look, and lets go of those
  // whose thread has exited and whose ring is empty.
  void refreshSlots() {
    const std::uint64_t version = listVersion.load(std::memory_order_acquire);
    bool anyGone = false;
    for (const Slot& slot : slots) {
      anyGone = anyGone || slot.producer->gone.load(std::memory_order_acquire);
    }
    if (version == seenVersion && !anyGone) {
      return;
    }
    std::vector<std::shared_ptr<Producer>> finished;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      keepLiveSlots(finished);
    }
    // Outside the lock: the handler may queue records of its own.
    for (const auto& producer : finished) {
      announce(*producer);
    }
  }

  void keepLiveSlots(std::vector<std::shared_ptr<Producer>>& finished) {
    std::vector<Slot> kept;
    kept.reserve(producers.size());
    for (const auto& producer : producers) {
      if (producer->gone.load(std::memory_order_acquire) &&
          producer->ring.drained()) {
        finished.push_back(producer);
        continue;  // its thread has gone, and so has everything it queued
      }
      Slot slot;
      slot.producer = producer;
      for (const Slot& old : slots) {
        if (old.producer == producer) {
          slot = old;
        }
      }
      kept.push_back(std::move(slot));
    }
    producers.clear();
    for (const Slot& slot : kept) {
      producers.push_back(slot.producer);
    }
    slots = std::move(kept);
    seenVersion = listVersion.load(std::memory_order_relaxed);
  }

  // The time before which every entry any producer will publish is already
  // visible: now less the visibility delay, or earlier when a call in
  // progress may carry an earlier time.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): two clock reads
  Ticks safeBound(Ticks now, Ticks previousRound) noexcept {
    Ticks bound = now - kVisibility;
    for (Slot& slot : slots) {
      const SpscRing& ring = slot.producer->ring;
      const std::uint64_t started = ring.startedCalls();
      if (!ring.callInProgress()) {
        slot.seenStarted = started;
        slot.bound = kNever;
        continue;
      }
      if (started != slot.seenStarted) {
        // Begun after the last look, whose clock read came first.
        slot.seenStarted = started;
        slot.bound = previousRound - kVisibility;
      }
      bound = std::min(bound, slot.bound);
    }
    return bound;
  }

  // Delivers, in time order, every visible entry earlier than `limit`.
  std::size_t deliverUpTo(Ticks limit) noexcept {
    std::size_t count = 0;
    for (;;) {
      Slot* best = nullptr;
      Ticks bestTime = limit;
      Ticks secondTime = limit;
      for (Slot& slot : slots) {
        std::size_t size = 0;
        const char* head = slot.producer->ring.peek(size);
        if (head == nullptr) {
          continue;
        }
        const Ticks time = headOf(head).time;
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
      // Entries of one ring in a run, while they stay before every other's.
      SpscRing& ring = best->producer->ring;
      std::size_t size = 0;
      for (const char* head = ring.peek(size);
           head != nullptr && headOf(head).time <= secondTime &&
           headOf(head).time < limit;
           head = ring.peek(size)) {
        parkIfAsked();
        deliveringRing = &ring;
        deliveringBytes = size;
        deliverEntry(*best->producer, head, size);
        deliveringRing = nullptr;
        ring.pop(size);
        ++count;
      }
    }
  }

  static EntryHead headOf(const char* payload) noexcept {
    EntryHead head{};
    std::memcpy(&head, payload, sizeof head);
    return head;
  }

  void deliverEntry(const Producer& producer, const char* payload,
                    std::size_t size) noexcept {
    const EntryHead head = headOf(payload);
    try {
      if (head.dropsBefore != 0) {
        target.announceDrops(head.dropsBefore,
                             Clock::time_point(Clock::duration(head.time)),
                             producer.threadId);
      }
      target.deliver(payload, size, producer.threadId);
    } catch (...) {
      recordFailure(std::current_exception());
    }
  }

  void announce(Producer& producer) noexcept {
    const std::uint64_t drops =
        producer.pendingDrops.exchange(0, std::memory_order_relaxed);
    if (drops == 0) {
      return;
    }
    try {
      target.announceDrops(drops, Clock::now(), producer.threadId);
    } catch (...) {
      recordFailure(std::current_exception());
    }
  }

  void flushTargets() noexcept {
    for (Slot& slot : slots) {
      announce(*slot.producer);
    }
    try {
      target.flushTargets();
    } catch (...) {
      recordFailure(std::current_exception());
    }
  }

  // After a round: hands the turn to a caller whose record waits for its
  // place, completes flushes whose records are all delivered, and stops.
  // Returns whether the thread is done.
  bool serveRequests(Ticks bound, bool stopNow) {
    std::unique_lock<std::mutex> lock(mutex);
    if (barrierSet && !barrierReady && bound > barrierTime) {
      // The caller's turn: everything before its record is delivered, and
      // nothing is delivered until it is done.
      barrierReady = true;
      const std::uint64_t turn = barrierTurn;
      progress.notify_all();
      progress.wait(lock, [&] { return barrierDone >= turn; });
    }
    if (stopNow) {
      bool empty = true;
      for (Slot& slot : slots) {
        std::size_t size = 0;
        empty = empty && slot.producer->ring.peek(size) == nullptr;
      }
      if (!empty) {
        return false;
      }
      lock.unlock();
      flushTargets();
      lock.lock();
      flushDone = flushRequested;
      progress.notify_all();
      return true;
    }
    if (flushDone != flushRequested && bound > flushTime) {
      const std::uint64_t request = flushRequested;
      lock.unlock();
      flushTargets();
      lock.lock();
      flushDone = request;
      progress.notify_all();
    }
    return false;
  }

  void throwPendingLocked(std::unique_lock<std::mutex>& lock) {
    if (firstFailure == nullptr) {
      return;
    }
    // The first failure goes out as it was thrown, so that a caller's
    // catch of its type works; the later ones are counted in failureCount().
    const std::exception_ptr first = std::exchange(firstFailure, nullptr);
    laterFailures = 0;
    queues.flags.fetch_and(~kFailurePending, std::memory_order_relaxed);
    lock.unlock();
    std::rethrow_exception(first);
  }

  ThreadQueues& queues;
  ThreadQueues::Handler& target;
  const std::size_t bytes;
  const char* const name;

  std::atomic<std::uint64_t> listVersion{0};
  std::atomic<std::thread::id> workerThread{};
  std::atomic<bool> parkRequested{false};  // by a crash
  std::atomic<bool> parked{false};
  std::atomic<std::thread::id> turnThread{};  // delivering in its turn

  // Under `mutex`.
  std::mutex mutex;
  std::vector<std::shared_ptr<Producer>> producers;
  std::condition_variable wake;      // the background thread sleeps here
  std::condition_variable progress;  // callers wait for flushes and turns
  std::thread thread;
  bool workerMissing = false;
  bool stopping = false;
  bool stopped = false;
  std::uint64_t flushRequested = 0;
  std::uint64_t flushDone = 0;
  Ticks flushTime = std::numeric_limits<Ticks>::min();
  bool barrierSet = false;
  bool barrierReady = false;
  Ticks barrierTime = 0;
  std::uint64_t barrierTurn = 0;  // turns begun
  std::uint64_t barrierDone = 0;  // turns done
  std::exception_ptr firstFailure;
  std::uint64_t laterFailures = 0;

  // The background thread's own (changed under `mutex`, so that a fork
  // finds them whole).
  std::vector<Slot> slots;
  std::uint64_t seenVersion = 0;
  // The entry being handed to the handler, for a crash inside it.
  SpscRing* deliveringRing = nullptr;
  std::size_t deliveringBytes = 0;
};

}  // namespace detail

ThreadQueues::ThreadQueues(Handler& handler, std::size_t queueBytes,
                           Overflow overflow, const char* owner)
    : id(nextOwnerId.fetch_add(1, std::memory_order_relaxed)),
      overflowMode(overflow),
      worker(std::make_unique<detail::QueueWorker>(*this, handler, queueBytes,
                                                   owner)) {
  worker->start();
}

ThreadQueues::~ThreadQueues() { stop(); }

void ThreadQueues::stop() noexcept { worker->stop(); }

ThreadQueues::Producer& ThreadQueues::producerSlow() {
  auto& entries = threadProducers().entries;
  for (const auto& entry : entries) {
    if (entry.first == id) {
      return *entry.second;
    }
  }
  std::shared_ptr<Producer> made = worker->registerProducer();
  entries.emplace_back(id, made);
  return *made;
}

char* ThreadQueues::waitForRoom(Producer& producer, std::size_t bytes) {
  if (overflowMode == Overflow::DropNewest || worker->onWorker()) {
    countDrop(producer);
    return nullptr;
  }
  if ((flags.load(std::memory_order_relaxed) & kWorkerMissing) != 0) {
    worker->ensureWorker();
  }
  // The background thread hands room back as it delivers; it is never
  // woken by callers, so waiting is looking again, less and less often.
  for (unsigned attempt = 0;; ++attempt) {
    if (char* at = producer.ring.reserve(bytes)) {
      return at;
    }
    if (attempt < 64) {
      cpuRelax();
    } else if (attempt < 128) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

void ThreadQueues::countDrop(Producer& producer) noexcept {
  producer.pendingDrops.fetch_add(1, std::memory_order_relaxed);
  dropped.fetch_add(1, std::memory_order_relaxed);
}

void ThreadQueues::deliverInOrder(std::chrono::system_clock::time_point time,
                                  void (*deliver)(void*), void* context) {
  worker->deliverInOrder(time.time_since_epoch().count(), deliver, context);
}

void ThreadQueues::flush() { worker->flush(); }

void ThreadQueues::attend() { worker->attend(); }

void ThreadQueues::recordFailure(std::exception_ptr failure) noexcept {
  worker->recordFailure(std::move(failure));
}

bool ThreadQueues::onWorkerThread() const noexcept {
  return worker->onWorker();
}

}  // namespace tavik::sinks
