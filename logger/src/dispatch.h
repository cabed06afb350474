#ifndef TAVIK_LOGGER_DISPATCH_H
#define TAVIK_LOGGER_DISPATCH_H

#include <cstddef>
#include <memory>
#include <vector>

#include "tavik/backend/destination.h"
#include "tavik/logger/logger.h"
#include "tavik/record/sink.h"

namespace tavik::detail {

// A logger's sinks in their order, each a tavik::Sink: a plain
// common::ILogSink is wrapped once, here, in a sink that hands it the level
// and the message of each record, so that a record's way to every sink is
// the same virtual call. Null entries are skipped. Releases the sinks first
// to last. Thread-safe as far as its sinks are; the logger serialises
// synchronous hand-outs.
class Dispatch {
 public:
  explicit Dispatch(Logger::SinkList list);
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch(Dispatch&&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  Dispatch& operator=(Dispatch&&) = delete;

  // One record to every sink in order: a sink's exception propagates, and
  // later sinks miss the record. Inline: it is on every synchronous call's
  // path.
  void handOut(const Record& record) {
    for (Sink* const sink : targets) {
      sink->write(record);
    }
  }

  // A run of records to each sink in turn (the background thread's): a
  // sink's exception is kept by `failures`, and the other sinks still get
  // the run.
  void handOutRun(Records records, backend::Destination& failures);

  // Flushes every sink; after all were asked, rethrows the first failure.
  void flushSinks();

  // The sinks as they were given.
  [[nodiscard]] const Logger::SinkList& list() const noexcept { return sinks; }

 private:
  Logger::SinkList sinks;
  // The plain sinks' wrappers, released before the sinks they wrap.
  std::vector<std::unique_ptr<Sink>> wrappers;
  // Per non-null entry: the sink itself or its wrapper.
  std::vector<Sink*> targets;
};

// An asynchronous logger's place in the backend: the background thread
// hands it the records of the logger's queued calls. Its sinks change on
// the background thread, at the point of the stream where the logger's
// changed (see use()). Kept alive by a change still on its way.
class AsyncRoute final : public backend::Destination,
                         public std::enable_shared_from_this<AsyncRoute> {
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

  // The records queued from now on go to these sinks; those queued before,
  // to the sinks they were queued for.
  void use(std::shared_ptr<Dispatch> sinks);

 private:
  const Logger& logger;
  std::shared_ptr<Dispatch> dispatch;
};

}  // namespace tavik::detail

#endif  // TAVIK_LOGGER_DISPATCH_H
