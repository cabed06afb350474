#include "logger_sinks.h"

#include <exception>
#include <mutex>
#include <utility>

#include "dispatch.h"
#include "tavik/backend/backend.h"

namespace tavik::detail {

LoggerSinks::LoggerSinks(const Logger& owner, Logger::SinkList sinks,
                         LoggerOptions options,
                         std::atomic<backend::QueueTarget*>& published)
    : logger(owner),
      target(published),
      dispatch(std::make_shared<Dispatch>(std::move(sinks))),
      current(options),
      forkLock(mutex, backend::Participant::Stage::Logger) {
  if (options.async) {
    route = std::make_shared<AsyncRoute>(logger, dispatch, options);
    backend::Backend::attach(*route);
    routeSeen.store(route.get(), std::memory_order_release);
    target.store(route.get(), std::memory_order_release);
  }
}

LoggerSinks::~LoggerSinks() {
  if (route) {
    backend::Backend::detach(*route);
  }
}

void LoggerSinks::apply(Logger::SinkList sinks, LoggerOptions options) {
  auto next = std::make_shared<Dispatch>(std::move(sinks));
  std::shared_ptr<Dispatch> previous;  // released after the lock
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  if (options.async) {
    if (!route) {
      route = std::make_shared<AsyncRoute>(logger, next, options);
      backend::Backend::attach(*route);
      routeSeen.store(route.get(), std::memory_order_release);
    } else {
      // Records queued from here on go to the new sinks, once every one
      // queued before has reached the old ones.
      route->use(next);
    }
    target.store(route.get(), std::memory_order_release);
  } else if (route) {
    // Records queued before this may still wait; later synchronous records
    // of their threads take their turn after them.
    target.store(nullptr, std::memory_order_release);
  }
  previous = std::exchange(dispatch, std::move(next));
  current = options;
}

Logger::SinkList LoggerSinks::list() const {
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  return dispatch->list();
}

LoggerOptions LoggerSinks::options() const {
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  return current;
}

void LoggerSinks::handOut(const Record& record) {
  AsyncRoute* const queuedTo = routeSeen.load(std::memory_order_acquire);
  if (queuedTo == nullptr) {
    const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
    dispatch->handOut(record);
    return;
  }
  // Once asynchronous: after every record queued before it, which may come
  // from this thread.
  std::exception_ptr failure;
  auto handOut = [&] {
    try {
      const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
      dispatch->handOut(record);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  backend::Backend::deliverInOrder(*queuedTo, backend::callTicks(), handOut);
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
}

void LoggerSinks::flush() {
  if (AsyncRoute* const queuedTo = routeSeen.load(std::memory_order_acquire);
      queuedTo != nullptr) {
    backend::Backend::flush(*queuedTo);
  }
  if (target.load(std::memory_order_acquire) == nullptr) {
    std::shared_ptr<Dispatch> sinks;
    {
      const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
      sinks = dispatch;
    }
    sinks->flushSinks();
  }
}

std::uint64_t LoggerSinks::droppedCount() const noexcept {
  const AsyncRoute* const queuedTo = routeSeen.load(std::memory_order_acquire);
  return queuedTo != nullptr ? queuedTo->droppedCount() : 0;
}

std::uint64_t LoggerSinks::failureCount() const noexcept {
  const AsyncRoute* const queuedTo = routeSeen.load(std::memory_order_acquire);
  return queuedTo != nullptr ? queuedTo->failureCount() : 0;
}

void LoggerSinks::attend() {
  if (AsyncRoute* const queuedTo = routeSeen.load(std::memory_order_acquire);
      queuedTo != nullptr) {
    backend::Backend::attend(*queuedTo);
  }
}

}  // namespace tavik::detail
