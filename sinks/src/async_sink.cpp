#include "tavik/sinks/async_sink.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tavik/backend/backend.h"

namespace tavik {

// The AsyncSink's place in the backend: the background thread hands it the
// records queued for it, for the inner sink.
struct AsyncSink::State final : backend::Destination {
  State(std::shared_ptr<common::ILogSink> innerSink, AsyncOptions options,
        const AsyncSink& self)
      : Destination("AsyncSink", options.overflow,
                    std::max(options.capacityBytes, kMinCapacityBytes)),
        inner(std::move(innerSink)),
        recordSink(dynamic_cast<Sink*>(inner.get())),
        owner(self) {}
  ~State() override = default;
  State(const State&) = delete;
  State(State&&) = delete;
  State& operator=(const State&) = delete;
  State& operator=(State&&) = delete;

  void deliver(Records records) override {
    if (recordSink != nullptr) {
      recordSink->write(records);
      return;
    }
    eachRecord(records, [this](const Record& record) {
      inner->write(record.level, record.message);
    });
  }

  void flushTargets() override {
    if (recordSink != nullptr) {
      recordSink->flush();
    }
  }

  [[nodiscard]] const common::ILogSink* sink() const noexcept override {
    return &owner;
  }

  std::shared_ptr<common::ILogSink> inner;
  Sink* recordSink;
  const AsyncSink& owner;
};

AsyncSink::AsyncSink(std::shared_ptr<common::ILogSink> inner,
                     AsyncOptions options) {
  if (inner == nullptr) {
    throw std::invalid_argument("AsyncSink: the inner sink is null");
  }
  state = std::make_unique<State>(std::move(inner), options, *this);
  backend::Backend::attach(*state);
}

AsyncSink::~AsyncSink() { backend::Backend::detach(*state); }

void AsyncSink::write(common::LogLevel level, std::string_view message) {
  // The time and the thread are the call's, read as the record is queued.
  if (accepts(level)) {
    backend::Backend::queueMessage(*state, level, message);
    backend::Backend::attend(*state);
  }
}

void AsyncSink::consume(Records records) {
  for (const Record& record : records) {
    backend::Backend::queueRecord(*state, record);
  }
  backend::Backend::attend(*state);
}

void AsyncSink::flush() { backend::Backend::flush(*state); }

std::uint64_t AsyncSink::droppedCount() const noexcept {
  return state->droppedCount();
}

std::uint64_t AsyncSink::failureCount() const noexcept {
  return state->failureCount();
}

}  // namespace tavik
