#include "dispatch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "tavik/backend/backend.h"
#include "tavik/backend/ring.h"

namespace tavik::detail {

namespace {

// A plain common::ILogSink as a tavik::Sink: each record's level and
// message, one record at a time. Shares the sink with the logger's list.
class TextSink final : public Sink {
 public:
  explicit TextSink(common::ILogSink& inner) noexcept : inner(inner) {}

  void write(common::LogLevel level, std::string_view message) override {
    inner.write(level, message);
  }

 protected:
  void consume(Records records) override {
    eachRecord(records, [this](const Record& record) {
      inner.write(record.level, record.message);
    });
  }

 private:
  common::ILogSink& inner;
};

}  // namespace

Dispatch::Dispatch(Logger::SinkList list) : sinks(std::move(list)) {
  targets.reserve(sinks.size());
  for (const auto& sink : sinks) {
    if (sink == nullptr) {
      continue;
    }
    if (auto* const records = dynamic_cast<Sink*>(sink.get())) {
      targets.push_back(records);
    } else {
      wrappers.push_back(std::make_unique<TextSink>(*sink));
      targets.push_back(wrappers.back().get());
    }
  }
}

Dispatch::~Dispatch() {
  // The vector's own destructor leaves the order of destruction open; sinks
  // go first to last, as a MultiSinkLogger's do.
  targets.clear();
  wrappers.clear();
  for (auto& sink : sinks) {
    sink.reset();
  }
}

void Dispatch::handOutRun(Records records, backend::Destination& failures) {
  for (Sink* const sink : targets) {
    try {
      sink->write(records);
    } catch (...) {
      failures.recordFailure(std::current_exception());
    }
  }
}

void Dispatch::flushSinks() {
  std::exception_ptr first;
  for (Sink* const sink : targets) {
    try {
      sink->flush();
    } catch (...) {
      if (first == nullptr) {
        first = std::current_exception();
      }
    }
  }
  if (first != nullptr) {
    std::rethrow_exception(first);
  }
}

AsyncRoute::AsyncRoute(const Logger& owner, std::shared_ptr<Dispatch> sinks,
                       const LoggerOptions& options)
    : Destination("Logger", options.overflow,
                  std::max(options.queueBytes, backend::Ring::kMinBytes),
                  options.preallocateQueue),
      logger(owner),
      dispatch(std::move(sinks)) {}

void AsyncRoute::use(std::shared_ptr<Dispatch> sinks) {
  struct Change {
    std::shared_ptr<AsyncRoute> route;
    std::shared_ptr<Dispatch> sinks;
  };
  auto change =
      std::make_unique<Change>(Change{shared_from_this(), std::move(sinks)});
  backend::Backend::control(
      [](void* context) noexcept {
        const std::unique_ptr<Change> owned(static_cast<Change*>(context));
        // Released here, on the background thread, once their last queued
        // record is delivered.
        owned->route->dispatch = std::move(owned->sinks);
      },
      change.get());
  static_cast<void>(change.release());  // the control owns it now
}

}  // namespace tavik::detail
