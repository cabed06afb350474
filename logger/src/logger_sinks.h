#ifndef TAVIK_LOGGER_LOGGER_SINKS_H
#define TAVIK_LOGGER_LOGGER_SINKS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavik/backend/lifecycle.h"
#include "tavik/backend/producer.h"
#include "tavik/common/error_checking_mutex.h"
#include "tavik/logger/logger.h"
#include "tavik/record/record.h"

namespace tavik::detail {

class AsyncRoute;
class Dispatch;

// A logger's sinks in force and the way its records reach them: under one
// lock on the calling thread while synchronous, through the background
// thread (an AsyncRoute, made at the first asynchronous options and kept)
// once asynchronous. It publishes the asynchronous destination in force in
// the logger's `target`, which the front-end reads without a lock.
// Thread-safe; the lock is held across fork(), before any sink's. A sink's
// exception from a synchronous hand-out propagates with the lock released.
class LoggerSinks {
 public:
  LoggerSinks(const Logger& owner, Logger::SinkList sinks,
              LoggerOptions options,
              std::atomic<backend::QueueTarget*>& published);
  // Detaches the route, which delivers everything queued first.
  ~LoggerSinks();
  LoggerSinks(const LoggerSinks&) = delete;
  LoggerSinks(LoggerSinks&&) = delete;
  LoggerSinks& operator=(const LoggerSinks&) = delete;
  LoggerSinks& operator=(LoggerSinks&&) = delete;

  // Replaces the sinks: see Logger::setSinks().
  void apply(Logger::SinkList sinks, LoggerOptions options);
  [[nodiscard]] Logger::SinkList list() const;
  [[nodiscard]] LoggerOptions options() const;

  // A complete record (name, time and thread set) to the sinks on this
  // thread; once the logger has been asynchronous, after every record
  // queued before it.
  void handOut(const Record& record);

  // See Logger::flush(), droppedCount(), failureCount() and attend().
  void flush();
  [[nodiscard]] std::uint64_t droppedCount() const noexcept;
  [[nodiscard]] std::uint64_t failureCount() const noexcept;
  void attend();

  // The lock of the sinks in force, for a change to the logger that must
  // not meet fork() half done.
  [[nodiscard]] std::unique_lock<common::ErrorCheckingMutex> exclusive() {
    return std::unique_lock<common::ErrorCheckingMutex>(mutex);
  }

 private:
  const Logger& logger;
  std::atomic<backend::QueueTarget*>& target;
  // The sinks in force for synchronous records, under `mutex`, which a
  // synchronous hand-out holds.
  mutable common::ErrorCheckingMutex mutex;
  std::shared_ptr<Dispatch> dispatch;
  LoggerOptions current;
  // Made at the first asynchronous options and kept: the background
  // thread's way to the sinks of the queued records.
  std::shared_ptr<AsyncRoute> route;
  // The route once made, for any thread: a synchronous record of a logger
  // that was asynchronous takes its turn after the records queued before
  // it, to keep its thread's order.
  std::atomic<AsyncRoute*> routeSeen{nullptr};
  // Last, so that it is withdrawn first, with the lock and the sinks alive.
  backend::ForkLock<common::ErrorCheckingMutex> forkLock;
};

}  // namespace tavik::detail

#endif  // TAVIK_LOGGER_LOGGER_SINKS_H
