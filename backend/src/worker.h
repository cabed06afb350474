#ifndef TAVIK_BACKEND_WORKER_H
#define TAVIK_BACKEND_WORKER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery.h"
#include "requests.h"
#include "tavik/backend/destination.h"
#include "worker_lifecycle.h"

namespace tavik::backend {

// The background thread: rounds of reading every queue in time order and
// handing the records on (Delivery), and between rounds serving what
// callers ask (Requests: flushes, turns, controls). It never stops; a
// fork() child starts one of its own when it first needs it. Its part in
// fork(), a crash and the exit is WorkerLifecycle's. One for the process,
// never destroyed; callers wait on it only for what they asked.
class Worker final {
 public:
  static Worker& instance();

  Worker(const Worker&) = delete;
  Worker(Worker&&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker& operator=(Worker&&) = delete;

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

 private:
  friend class WorkerLifecycle;

  Worker();
  ~Worker() = default;

  void run() noexcept;
  // After a round that delivered every entry before `reached`: runs the
  // controls, serves a turn and the flushes, of an earlier time.
  void serve(Ticks reached);
  // Runs the controls of a time before `limit`: every entry before `limit`
  // has been delivered.
  void runControls(Ticks limit, std::unique_lock<std::mutex>& lock);
  void parkIfAsked() noexcept;
  void updateLargestRing();

  static std::atomic<bool> threadMissing;

  Requests requests;
  Delivery delivery{requests};
  WorkerLifecycle lifecycle{*this};
  std::thread thread;
  std::atomic<std::thread::id> workerId{};
  std::atomic<std::thread::id> turnId{};      // a caller in its turn
  std::atomic<std::thread::id> takeoverId{};  // in its place: see tookOver()
  // The background thread's record being written (recordBeingWritten()).
  const Record** progress = nullptr;
  std::atomic<bool> parkRequested{false};
  std::atomic<bool> parked{false};
  std::vector<Destination*> flushing;  // serve()'s
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_WORKER_H
