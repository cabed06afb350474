#ifndef TAVIK_LOGGER_DISPATCH_H
#define TAVIK_LOGGER_DISPATCH_H

#include <memory>
#include <vector>

#include "tavik/backend/destination.h"
#include "tavik/common/error_checking_mutex.h"
#include "tavik/logger/logger.h"
#include "tavik/record/sink.h"

namespace tavik::detail {

// A logger's sinks in their order, told apart once: a tavik::Sink takes
// records, any other common::ILogSink the level and the message. Null
// entries are skipped. Holds the lock of a synchronous hand-out; releases
// the sinks first to last. Thread-safe as far as its sinks are.
class Dispatch {
 public:
  explicit Dispatch(Logger::SinkList list);
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch(Dispatch&&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  Dispatch& operator=(Dispatch&&) = delete;

  // One record to every sink in order, under the lock: a sink's exception
  // propagates with the lock released, and later sinks miss the record.
  void handOut(const Record& record);

  // A run of records to each sink in turn (the background thread's): a
  // sink's exception is kept by `failures`, and the other sinks still get
  // the run.
  void handOutRun(Records records, backend::Destination& failures);

  // Flushes every tavik::Sink; after all were asked, rethrows the first
  // failure.
  void flushSinks();

  common::ErrorCheckingMutex mutex;

 private:
  Logger::SinkList sinks;
  std::vector<Sink*> recordSinks;  // per entry, or nullptr
};

// An asynchronous logger's place in the backend: the background thread
// hands it the records of the logger's queued calls.
class AsyncRoute final : public backend::Destination {
 public:
  AsyncRoute(const Logger& owner, std::shared_ptr<Dispatch> sinks,
             const LoggerOptions& options);
  ~AsyncRoute() override = default;
  AsyncRoute(const AsyncRoute&) = delete;
  AsyncRoute(AsyncRoute&&) = delete;
  AsyncRoute& operator=(const AsyncRoute&) = delete;
  AsyncRoute& operator=(AsyncRoute&&) = delete;

  void deliver(Records records) override {
    dispatch->handOutRun(records, *this);
  }
  void flushTargets() override { dispatch->flushSinks(); }
  [[nodiscard]] std::string_view loggerName() const noexcept override {
    return logger.name();
  }

 private:
  const Logger& logger;
  std::shared_ptr<Dispatch> dispatch;
};

}  // namespace tavik::detail

#endif  // TAVIK_LOGGER_DISPATCH_H
