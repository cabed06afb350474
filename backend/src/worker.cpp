#include "worker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>

namespace tavik::backend {
namespace {

// The sleeps when a round finds nothing to do: short at first, then
// longer, up to a millisecond, so that idle callers' cache lines are left
// alone.
constexpr std::chrono::microseconds kFirstSleep{50};
constexpr std::chrono::microseconds kLongestSleep{1000};
// A round that delivered this many records goes straight on to the next.
constexpr std::size_t kBusyRound = 256;
// Queues grow to at least this when no destination asks for more.
constexpr std::size_t kDefaultLargestRing = std::size_t{1} << 20U;

}  // namespace

std::atomic<bool> Worker::threadMissing{true};

Worker& Worker::instance() {
  // Never destroyed: loggers and sinks with static storage may still queue,
  // and be detached, after every other static object has gone.
  static auto* const worker = new Worker();  // NOLINT
  return *worker;
}

Worker::Worker() {
  requests.toFlush.reserve(16);
  flushing.reserve(16);
  enroll(lifecycle, Participant::Stage::Queue);
}

void Worker::ensureThread() {
  const std::lock_guard<std::mutex> lock(requests.mutex);
  if (threadMissing.load(std::memory_order_relaxed)) {
    thread = std::thread([this] { run(); });
    threadMissing.store(false, std::memory_order_relaxed);
  }
}

bool Worker::onThread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  return self == workerId.load(std::memory_order_relaxed) ||
         self == turnId.load(std::memory_order_relaxed) ||
         self == takeoverId.load(std::memory_order_relaxed);
}

void Worker::updateLargestRing() {
  std::size_t largest = requests.destinations.empty() ? kDefaultLargestRing : 0;
  for (const Destination* destination : requests.destinations) {
    largest = std::max(largest, destination->queueBytes());
  }
  largest = std::max(largest, Ring::kMinBytes);
  QueueAccess::setLargestRing(largest);
}

void Worker::attach(Destination& destination) {
  {
    const std::lock_guard<std::mutex> lock(requests.mutex);
    requests.destinations.push_back(&destination);
    ++requests.destinationsVersion;
    updateLargestRing();
  }
  ensureThread();
}

void Worker::detach(Destination& destination) noexcept {
  try {
    if (!onThread()) {
      ensureThread();
      std::unique_lock<std::mutex> lock(requests.mutex);
      const std::uint64_t request =
          requests.askFlush(&destination, callTicks());
      requests.progress.wait(lock,
                             [&] { return requests.flushDone >= request; });
    }
  } catch (...) {
    // Waiting failed (no thread could be started): what is queued for it
    // cannot be delivered, and is said below if it failed.
  }
  destination.reportPendingToStderr();
  const std::lock_guard<std::mutex> lock(requests.mutex);
  auto& attached = requests.destinations;
  attached.erase(std::remove(attached.begin(), attached.end(), &destination),
                 attached.end());
  ++requests.destinationsVersion;
  updateLargestRing();
  // A flush asked for by another caller meanwhile has nothing of it left.
  auto& toFlush = requests.toFlush;
  toFlush.erase(std::remove(toFlush.begin(), toFlush.end(), &destination),
                toFlush.end());
}

void Worker::flush(Destination& destination) {
  if (onThread()) {
    return;
  }
  ensureThread();
  {
    std::unique_lock<std::mutex> lock(requests.mutex);
    const std::uint64_t request = requests.askFlush(&destination, callTicks());
    requests.progress.wait(lock, [&] { return requests.flushDone >= request; });
  }
  destination.rethrowPending();
}

void Worker::deliverInOrder(Ticks time, void (*deliver)(void*), void* context,
                            Destination& destination) {
  if (onThread()) {
    deliver(context);
    return;
  }
  ensureThread();
  std::unique_lock<std::mutex> lock(requests.mutex);
  requests.progress.wait(lock, [&] { return !requests.turnSet; });
  requests.turnSet = true;
  requests.turnReady = false;
  requests.turnTime = time;
  const std::uint64_t turn = ++requests.turnsBegun;
  requests.wake.notify_one();
  requests.progress.wait(lock, [&] { return requests.turnReady; });
  lock.unlock();
  turnId.store(std::this_thread::get_id(), std::memory_order_relaxed);
  detail::RunFailures* const outer =
      std::exchange(detail::runFailures(), &destination);
  try {
    deliver(context);
  } catch (...) {
    destination.recordFailure(std::current_exception());
  }
  detail::runFailures() = outer;
  turnId.store(std::thread::id(), std::memory_order_relaxed);
  lock.lock();
  requests.turnSet = false;
  requests.turnsDone = turn;
  requests.progress.notify_all();
}

void Worker::control(void (*run)(void*) noexcept, void* context) {
  ensureThread();
  const std::lock_guard<std::mutex> lock(requests.mutex);
  requests.controls.push_back({callTicks(), run, context});
  requests.wake.notify_one();
}

void Worker::runControls(Ticks limit, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    auto due = std::min_element(
        requests.controls.begin(), requests.controls.end(),
        [](const auto& a, const auto& b) { return a.time < b.time; });
    if (due == requests.controls.end() || due->time >= limit) {
      return;
    }
    const Requests::Control control = *due;
    requests.controls.erase(due);
    lock.unlock();
    control.run(control.context);
    lock.lock();
  }
}

void Worker::parkIfAsked() noexcept {
  if (!parkRequested.load(std::memory_order_relaxed) ||
      std::this_thread::get_id() != workerId.load(std::memory_order_relaxed)) {
    return;  // the crashing thread itself delivers here
  }
  // A run read but not delivered is the crashing thread's to deliver.
  parked.store(true, std::memory_order_release);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Worker::run() noexcept {
  workerId.store(std::this_thread::get_id(), std::memory_order_relaxed);
  progress = &detail::recordBeingWritten();
  std::chrono::microseconds sleep{0};
  for (;;) {
    parkIfAsked();
    const Ticks now = callTicks();
    delivery.merge.refresh(
        [this](ThreadQueue& finished) { delivery.announceDrops(finished); });
    const Ticks bound = delivery.merge.safeBound(now);
    Ticks deliverBefore = bound;
    {
      const std::lock_guard<std::mutex> lock(requests.mutex);
      if (requests.turnSet && !requests.turnReady) {
        deliverBefore = std::min(deliverBefore, requests.turnTime);
      }
      // A control stops the round just after its time.
      deliverBefore = requests.firstControl(deliverBefore);
    }
    std::size_t delivered = 0;
    try {
      delivered = delivery.upTo(
          deliverBefore, false,
          [](void* self) { static_cast<Worker*>(self)->parkIfAsked(); }, this);
      serve(deliverBefore);
    } catch (...) {
      // Only allocation fails here; the next round tries again.
    }
    delivery.merge.askOversizedToShrink();
    if (delivered >= kBusyRound) {
      sleep = std::chrono::microseconds(0);
      continue;  // keep up with a stream of records
    }
    sleep = delivered != 0 ? kFirstSleep
                           : std::clamp(sleep * 2, kFirstSleep, kLongestSleep);
    std::unique_lock<std::mutex> lock(requests.mutex);
    if (requests.idle()) {
      requests.wake.wait_for(lock, sleep);
    }
  }
}

void Worker::serve(Ticks reached) {
  std::unique_lock<std::mutex> lock(requests.mutex);
  runControls(reached, lock);
  if (requests.turnSet && !requests.turnReady && reached >= requests.turnTime) {
    // The caller's turn: everything before its record is delivered, and
    // nothing is delivered until it is done.
    requests.turnReady = true;
    const std::uint64_t turn = requests.turnsBegun;
    requests.progress.notify_all();
    requests.progress.wait(lock, [&] { return requests.turnsDone >= turn; });
  }
  if (requests.flushDone != requests.flushAsked &&
      reached > requests.flushTime) {
    const std::uint64_t request = requests.flushAsked;
    // Copied into a list kept from flush to flush: no allocation once warm.
    flushing.assign(requests.toFlush.begin(), requests.toFlush.end());
    requests.toFlush.clear();
    lock.unlock();
    delivery.flushTargets(flushing);
    lock.lock();
    requests.flushDone = request;
    requests.progress.notify_all();
  }
}

}  // namespace tavik::backend
