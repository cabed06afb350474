#ifndef TAVIK_BACKEND_WORKER_H
#define TAVIK_BACKEND_WORKER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "batch.h"
#include "merge.h"
#include "requests.h"
#include "tavik/backend/destination.h"
#include "tavik/backend/lifecycle.h"

namespace tavik::backend {

// The background thread: rounds of reading every queue in time order
// (Merge), handing the records to their destinations in runs (Batch), and
// serving the callers' requests (Requests). It never stops; a fork() child
// starts one of its own when it first needs it. Its part in the process's
// lifecycle (fork, crash, exit) is in lifecycle_steps.cpp. One for the
// process, never destroyed.
class Worker final : public Participant {
 public:
  static Worker& instance();

  void attach(Destination& destination);
  void detach(Destination& destination) noexcept;
  void flush(Destination& destination);
  void ensureThread();
  void deliverInOrder(Ticks time, void (*deliver)(void*), void* context,
                      Destination& destination);
  void control(void (*run)(void*) noexcept, void* context);
  [[nodiscard]] bool onThread() const noexcept;
  // Whether the calling thread has taken the background thread's place (a
  // crash, an exit whose threads are gone): what it hands to a destination
  // is delivered at once.
  [[nodiscard]] bool tookOver() const noexcept {
    return std::this_thread::get_id() ==
           takeoverId.load(std::memory_order_relaxed);
  }
  [[nodiscard]] static bool missing() noexcept {
    return threadMissing.load(std::memory_order_relaxed);
  }

  // Lifecycle (lifecycle_steps.cpp).
  void prepareFork() noexcept override;
  void parentAfterFork() noexcept override;
  void childAfterFork() noexcept override;
  void crashDeliver(const Record& record,
                    const CrashContext& crash) noexcept override;
  // How the background thread stopped for a crash: between two entries (or
  // it is gone), inside a sink (the crash is on it, or it waits for the
  // first crash to end the process), or not in time.
  enum class Stop { Between, InWork, Busy };
  Stop stopForCrash(const CrashContext& crash) noexcept;
  // Delivers the rest of a run a crash inside a sink cut short.
  void finishRunInFlight() noexcept;
  void exitFinish(const CrashContext& limit) noexcept override;
  // Parks the background thread between two rounds and takes its place,
  // so that the OS ending it at exit cannot leave a lock held.
  void parkForExit(const CrashContext& limit) noexcept;
  std::size_t ownSinks(const common::ILogSink** out,
                       std::size_t capacity) const noexcept override;

 private:
  Worker();
  ~Worker() override = default;

  void run() noexcept;
  // One round's reading: every entry before `limit`, delivered in runs.
  std::size_t deliverUpTo(Ticks limit, bool crashing = false);
  // Whether a destination is attached (so that its entries are delivered).
  bool live(const QueueTarget* target);
  // After a round that delivered every entry before `reached`: runs the
  // controls, serves a turn and the flushes, of an earlier time.
  void serve(Ticks reached);
  // Runs the controls of a time before `limit`: every entry before `limit`
  // has been delivered.
  void runControls(Ticks limit, std::unique_lock<std::mutex>& lock);
  // Announces the drops not yet announced for these destinations (every
  // one with null in the list), then flushes their targets.
  void flushTargets(const std::vector<Destination*>& which) noexcept;
  void parkIfAsked() noexcept;
  // Announces a thread's drops not announced yet, for every destination.
  void announceDrops(ThreadQueue& queue) noexcept;
  // Delivers everything on the calling thread, the background thread
  // stopped or gone (crash, exit).
  std::size_t drainHere(bool crashing);
  void updateLargestRing();

  static std::atomic<bool> threadMissing;

  Requests requests;
  std::thread thread;
  std::atomic<std::thread::id> workerId{};
  std::atomic<std::thread::id> turnId{};      // a caller in its turn
  std::atomic<std::thread::id> takeoverId{};  // in its place: see tookOver()
  // The background thread's record being written (recordBeingWritten()).
  const Record** progress = nullptr;
  std::atomic<bool> parkRequested{false};
  std::atomic<bool> parked{false};

  // Under requests.mutex.
  std::vector<Destination*> destinations;
  std::uint64_t destinationsVersion = 0;

  // The background thread's own.
  Merge merge;
  Batch batch;
  std::vector<Destination*> liveCopy;
  std::vector<Destination*> flushing;         // serve()'s
  std::vector<Destination*> flushTargetList;  // flushTargets()'
  std::uint64_t liveVersion = ~std::uint64_t{0};
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_WORKER_H
