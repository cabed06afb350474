#ifndef TAVIK_BACKEND_WORKER_LIFECYCLE_H
#define TAVIK_BACKEND_WORKER_LIFECYCLE_H

#include <cstddef>

#include "tavik/backend/lifecycle.h"

namespace tavik::backend {

class Worker;

// The background thread's part in what the process does to every part at
// once. Around fork(), its locks are held, and the child forgets what the
// parent had queued and starts a thread of its own when first needed. On a
// crash, the crashing thread stops the background thread between two
// entries and takes its place, delivering what was logged before the crash
// and then the crash's record. At exit, it waits (within the limit) until
// everything queued is delivered, or delivers it itself when the thread is
// gone. Never throws; a step that runs out of time leaves the rest.
class WorkerLifecycle final : public Participant {
 public:
  explicit WorkerLifecycle(Worker& worker) noexcept : worker(worker) {}
  ~WorkerLifecycle() override = default;
  WorkerLifecycle(const WorkerLifecycle&) = delete;
  WorkerLifecycle(WorkerLifecycle&&) = delete;
  WorkerLifecycle& operator=(const WorkerLifecycle&) = delete;
  WorkerLifecycle& operator=(WorkerLifecycle&&) = delete;

  void prepareFork() noexcept override;
  void parentAfterFork() noexcept override;
  void childAfterFork() noexcept override;
  void crashDeliver(const Record& record,
                    const CrashContext& crash) noexcept override;
  void exitFinish(const CrashContext& limit) noexcept override;
  std::size_t ownSinks(const common::ILogSink** out,
                       std::size_t capacity) const noexcept override;

 private:
  // How the background thread stopped for a crash: between two entries (or
  // it is gone), inside a sink (the crash is on it, or it waits for the
  // first crash to end the process), or not in time.
  enum class Stop { Between, InWork, Busy };
  Stop stopForCrash(const CrashContext& crash) noexcept;
  // Delivers the rest of a run a crash inside a sink cut short.
  void finishRunInFlight() noexcept;
  // Parks the background thread between two rounds and takes its place,
  // so that the OS ending it at exit cannot leave a lock held.
  // Says on standard error how many records the exit leaves behind.
  static void reportLeftBehind(const CrashContext& limit) noexcept;
  void parkForExit(const CrashContext& limit) noexcept;

  Worker& worker;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_WORKER_LIFECYCLE_H
