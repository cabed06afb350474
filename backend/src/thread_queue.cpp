#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <thread>

#include "platform/per_thread.h"
#include "platform/process.h"
#include "queues.h"
#include "tavik/backend/backend.h"
#include "worker.h"

namespace tavik::backend {
namespace {

// A new thread's first ring: small, so that a thread that logs once costs
// little; it grows when the thread queues faster than it is read.
constexpr std::size_t kFirstRingBytes = 8192;

std::size_t firstRing() noexcept {
  return std::min(kFirstRingBytes, QueueAccess::largestRing());
}

void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Holds the calling thread's queue; when the thread exits, marks it gone,
// for the background thread to let go of once it is drained.
struct QueueHandle {
  QueueHandle() = default;
  QueueHandle(const QueueHandle&) = delete;
  QueueHandle& operator=(const QueueHandle&) = delete;
  QueueHandle(QueueHandle&&) = delete;
  QueueHandle& operator=(QueueHandle&&) = delete;
  ~QueueHandle() {
    if (queue) {
      QueueAccess::markGone(*queue);
    }
  }
  std::shared_ptr<ThreadQueue> queue;
};

platform::PerThread<QueueHandle>& handles() {
  static platform::PerThread<QueueHandle> perThread;
  return perThread;
}

}  // namespace

// Its own ring is at most as large as queues may be, at least Ring's least.
std::atomic<std::size_t> ThreadQueue::largestRing{Ring::kMinBytes};

ThreadQueue::ThreadQueue(std::size_t firstRingBytes)
    : ring(
          new Ring(firstRingBytes)),  // NOLINT(cppcoreguidelines-owning-memory)
      readRing(ring),
      ringBytes(ring->capacity()),
      shared(new Shared()),  // NOLINT(cppcoreguidelines-owning-memory)
      thread(currentThreadId()) {}

ThreadQueue::~ThreadQueue() { QueueAccess::release(*this); }

Budget& ThreadQueue::budgetFor(QueueTarget& target) {
  if (lastBudget != nullptr && lastBudget->target == &target) {
    return *lastBudget;
  }
  const std::lock_guard<std::mutex> lock(shared->mutex);
  for (const auto& budget : shared->budgets) {
    if (budget->target == &target) {
      lastBudget = budget.get();
      return *budget;
    }
  }
  shared->budgets.push_back(std::make_unique<Budget>(&target));
  lastBudget = shared->budgets.back().get();
  return *lastBudget;
}

void ThreadQueue::clearDropsBitLocked() noexcept {
  for (const auto& budget : shared->budgets) {
    if (budget->drops.load(std::memory_order_relaxed) != 0) {
      return;
    }
  }
  attention.fetch_and(~kDrops, std::memory_order_relaxed);
}

void ThreadQueue::shrinkIfAsked(std::size_t largest) {
  if ((attention.load(std::memory_order_relaxed) & kResize) == 0) {
    return;
  }
  attention.fetch_and(~kResize, std::memory_order_relaxed);
  if (pinned) {
    return;
  }
  // Smaller when the ring is larger than queues may be, or when the
  // background thread found it idle; only once nothing waits in it.
  if (ring->capacity() > std::min(largest, kFirstRingBytes) &&
      ring->emptyNow()) {
    moveTo(new Ring(std::min(largest, kFirstRingBytes)));
  }
}

void ThreadQueue::pinWhole(std::size_t largest) {
  if (pinned) {
    return;
  }
  if (ring->capacity() < largest) {
    moveTo(new Ring(largest));
  }
  pinned = true;
}

void ThreadQueue::moveTo(Ring* next) noexcept {
  ring->link(next);
  ring = next;
  ringBytes.store(ring->capacity(), std::memory_order_relaxed);
}

char* ThreadQueue::reserveWithin(Budget& budget, std::size_t bytes,
                                 const QueueTarget& target,
                                 std::size_t largest) {
  const std::size_t budgetBytes = target.budgetBytes();
  // The destination's share: what this thread has queued for it and the
  // background thread has not read yet. An entry larger than the whole
  // share goes once nothing else of it waits.
  std::uint64_t waiting = budget.queued - budget.seenDelivered;
  if (waiting != 0 && waiting + bytes > budgetBytes) {
    budget.seenDelivered = budget.delivered.load(std::memory_order_acquire);
    waiting = budget.queued - budget.seenDelivered;
  }
  if (waiting != 0 && waiting + bytes > budgetBytes) {
    return nullptr;
  }
  const auto reserveHere = [&]() -> char* {
    return bytes <= Ring::maxPayload(ring->capacity()) ? ring->reserve(bytes)
                                                       : nullptr;
  };
  char* at = reserveHere();
  // A pinned ring grows only for an entry it could never take.
  if (at == nullptr && ring->capacity() < largest &&
      (!pinned || bytes > Ring::maxPayload(ring->capacity()))) {
    // The thread queues faster than the background thread reads: a larger
    // ring follows this one, which is read out first.
    std::size_t size = ring->capacity() * 2;
    while (Ring::maxPayload(size) < bytes && size < largest) {
      size *= 2;
    }
    moveTo(new Ring(std::min(size, largest)));
    at = reserveHere();
  }
  return at;
}

std::uint32_t ThreadQueue::takeDrops(Budget& budget) {
  if ((attention.load(std::memory_order_relaxed) & kDrops) == 0) {
    return 0;
  }
  const auto drops = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      budget.drops.exchange(0, std::memory_order_relaxed),
      std::numeric_limits<std::uint32_t>::max()));
  const std::lock_guard<std::mutex> lock(shared->mutex);
  clearDropsBitLocked();
  return drops;
}

char* ThreadQueue::claimSlow(std::size_t bytes, QueueTarget& target,
                             Budget*& budgetOut) {
  Destination& destination = Destination::of(target);
  Budget& budget = budgetFor(target);
  for (unsigned attempt = 0;; ++attempt) {
    const std::size_t largest = largestRing.load(std::memory_order_relaxed);
    shrinkIfAsked(largest);
    if (target.preallocates()) {
      pinWhole(largest);
    }
    if (char* const at = reserveWithin(budget, bytes, target, largest)) {
      budget.queued += bytes;
      budgetOut = &budget;
      Ring::setMark(at, takeDrops(budget));
      beginCall();
      return at;
    }
    if (destination.overflow() == Overflow::DropNewest ||
        Backend::onBackendThread()) {
      countDrop(target);
      return nullptr;
    }
    // The background thread hands room back as it delivers; it is never
    // woken by callers, so waiting is looking again, less and less often.
    if (attempt == 0 && Worker::missing()) {
      Worker::instance().ensureThread();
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

void ThreadQueue::countDrop(QueueTarget& target) {
  Budget& budget = budgetFor(target);
  budget.drops.fetch_add(1, std::memory_order_relaxed);
  attention.fetch_or(kDrops, std::memory_order_relaxed);
  Destination::of(target).countDrops(1);
}

ThreadQueue* ownQueue() noexcept {
  const QueueHandle* handle = handles().find();
  return handle != nullptr ? handle->queue.get() : nullptr;
}

ThreadQueue& threadQueueSlow() {
  QueueHandle& handle = handles().get();
  if (!handle.queue) {
    handle.queue = std::make_shared<ThreadQueue>(firstRing());
    QueueList::instance().add(handle.queue);
  }
  return *handle.queue;
}

Ring& QueueAccess::readRing(ThreadQueue& queue, std::vector<Ring*>& retired) {
  for (;;) {
    Ring* const ring = queue.readRing;
    // A ring with entries known to be unread is not finished, and looking
    // further would read the line its producer writes at every call.
    if (ring->unreadSeen()) {
      return *ring;
    }
    Ring* const next = ring->following();
    // Linked only once every entry of this ring was published, so a ring
    // drained after its successor appeared will take no more.
    if (next == nullptr || !ring->drained()) {
      return *ring;
    }
    retired.push_back(ring);
    queue.readRing = next;
  }
}

void QueueAccess::markGone(ThreadQueue& queue) noexcept {
  queue.shared->gone.store(true, std::memory_order_release);
}

bool QueueAccess::finished(ThreadQueue& queue) noexcept {
  if (!queue.shared->gone.load(std::memory_order_acquire)) {
    return false;
  }
  return queue.readRing == queue.ring && queue.ring->drained() &&
         !callInProgress(queue);
}

void QueueAccess::capAtPublished(ThreadQueue& queue) noexcept {
  for (Ring* ring = queue.readRing; ring != nullptr; ring = ring->following()) {
    ring->capAtPublished();
  }
}

void QueueAccess::uncap(ThreadQueue& queue) noexcept {
  for (Ring* ring = queue.readRing; ring != nullptr; ring = ring->following()) {
    ring->uncap();
  }
}

void QueueAccess::forgetInChild(ThreadQueue& queue, bool ownThread) noexcept {
  // The rings before the last are the parent's to read; the child's copies
  // are left unfreed (no allocator call in a fork() child's handler), and
  // the last starts empty.
  queue.readRing = queue.ring;
  queue.ring->reset();
  queue.started.store(queue.calls, std::memory_order_relaxed);
  queue.ended.store(queue.calls, std::memory_order_relaxed);
  // Nothing of the child's queue is unread.
  queue.entriesRead.store(queue.calls, std::memory_order_relaxed);
  for (const auto& budget : queue.shared->budgets) {
    budget->queued = 0;
    budget->seenDelivered = 0;
    budget->drops.store(0, std::memory_order_relaxed);
    budget->delivered.store(0, std::memory_order_relaxed);
  }
  queue.attention.store(0, std::memory_order_relaxed);
  if (ownThread) {
    queue.thread = platform::threadId();
  } else {
    queue.shared->gone.store(true, std::memory_order_relaxed);
  }
  // The mutex may have been held by a thread the child does not have.
  new (&queue.shared->mutex) std::mutex();
}

void QueueAccess::release(ThreadQueue& queue) noexcept {
  Ring* ring = queue.readRing;
  while (ring != nullptr) {
    Ring* const next = ring->following();
    delete ring;  // NOLINT(cppcoreguidelines-owning-memory)
    ring = next;
  }
  queue.readRing = nullptr;
  queue.ring = nullptr;
  delete queue.shared;  // NOLINT(cppcoreguidelines-owning-memory)
  queue.shared = nullptr;
}

QueueList& QueueList::instance() {
  // Never destroyed: threads may exit, and the background thread read, after
  // static objects are gone.
  static auto* const list = new QueueList();  // NOLINT
  return *list;
}

void QueueList::add(std::shared_ptr<ThreadQueue> queue) {
  const std::lock_guard<std::mutex> lock(mutex);
  queues.push_back(std::move(queue));
  version.fetch_add(1, std::memory_order_release);
}

bool QueueList::changedSince(std::uint64_t& seen,
                             std::vector<std::shared_ptr<ThreadQueue>>& out) {
  if (version.load(std::memory_order_acquire) == seen) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex);
  return changedSinceLocked(seen, out);
}

bool QueueList::changedSinceLocked(
    std::uint64_t& seen, std::vector<std::shared_ptr<ThreadQueue>>& out) {
  if (version.load(std::memory_order_relaxed) == seen) {
    return false;
  }
  seen = version.load(std::memory_order_relaxed);
  out = queues;
  return true;
}

void QueueList::removeFinished() {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto end = std::remove_if(
      queues.begin(), queues.end(),
      [](const auto& queue) { return QueueAccess::finished(*queue); });
  if (end != queues.end()) {
    queues.erase(end, queues.end());
    version.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace tavik::backend
