#include "dispatch.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "tavik/backend/backend.h"
#include "tavik/backend/ring.h"

namespace tavik::detail {

Dispatch::Dispatch(Logger::SinkList list) : sinks(std::move(list)) {
  recordSinks.reserve(sinks.size());
  for (const auto& sink : sinks) {
    recordSinks.push_back(dynamic_cast<Sink*>(sink.get()));
  }
}

Dispatch::~Dispatch() {
  // The vector's own destructor leaves the order of destruction open; sinks
  // go first to last, as a MultiSinkLogger's do.
  for (auto& sink : sinks) {
    sink.reset();
  }
}

void Dispatch::handOutRun(Records records, backend::Destination& failures) {
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      if (recordSinks[i] != nullptr) {
        recordSinks[i]->write(records);
      } else if (sinks[i] != nullptr) {
        common::ILogSink& sink = *sinks[i];
        Sink::eachRecord(records, [&](const Record& record) {
          sink.write(record.level, record.message);
        });
      }
    } catch (...) {
      failures.recordFailure(std::current_exception());
    }
  }
}

void Dispatch::flushSinks() {
  std::exception_ptr first;
  for (Sink* sink : recordSinks) {
    if (sink != nullptr) {
      try {
        sink->flush();
      } catch (...) {
        if (first == nullptr) {
          first = std::current_exception();
        }
      }
    }
  }
  if (first != nullptr) {
    std::rethrow_exception(first);
  }
}

AsyncRoute::AsyncRoute(const Logger& owner, std::shared_ptr<Dispatch> sinks,
                       const LoggerOptions& options)
    : Destination("AsyncLogger", options.overflow,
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
