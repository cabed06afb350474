#include "tavik/sinks/async_sink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tavik/sinks/record_codec.h"
#include "tavik/sinks/thread_queues.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using Clock = std::chrono::system_clock;

// The text of the Warn record that stands for dropped records, rendered into
// a fixed array so that announcing a drop allocates nothing.
class DropNotice {
 public:
  std::string_view render(std::uint64_t count) noexcept {
    constexpr std::string_view kPrefix = "AsyncSink dropped ";
    constexpr std::string_view kOne = " record (ring full)";
    constexpr std::string_view kMany = " records (ring full)";
    char* out = text.data();
    out = std::copy(kPrefix.begin(), kPrefix.end(), out);
    out = std::to_chars(out, text.data() + text.size(), count).ptr;
    const std::string_view suffix = count == 1 ? kOne : kMany;
    out = std::copy(suffix.begin(), suffix.end(), out);
    return {text.data(), static_cast<std::size_t>(out - text.data())};
  }

 private:
  // Prefix, 20 digits, suffix.
  std::array<char, 64> text{};
};

}  // namespace

// Each calling thread queues whole records into a ring of its own; the
// background thread of `queues` hands them to the inner sink in the order of
// the write() calls (the time each began), one at a time.
struct AsyncSink::State final : ThreadQueues::Handler {
  State(std::shared_ptr<common::ILogSink> innerSink, AsyncOptions options)
      : inner(std::move(innerSink)),
        flushable(dynamic_cast<IFlushableSink*>(inner.get())),
        recordSink(dynamic_cast<IRecordSink*>(inner.get())),
        queues(*this,
               std::max(options.capacityBytes, AsyncSink::kMinCapacityBytes),
               options.overflow, "AsyncSink") {}

  ~State() override { queues.stop(); }
  State(const State&) = delete;
  State(State&&) = delete;
  State& operator=(const State&) = delete;
  State& operator=(State&&) = delete;

  // --- The callers' side.

  // Queues a record whose time is stamped here, after the call began, when
  // `stampTime` is set; otherwise it keeps its own.
  void enqueue(Record& record, bool stampTime) {
    ThreadQueues::Producer& producer = queues.producer();
    if (record.threadId == 0) {
      record.threadId = producer.threadId;
    }
    const std::size_t encoded = detail::RecordCodec::encodedSize(record);
    const std::size_t size = sizeof(EntryHead) + encoded;
    if (encoded == 0 || size > producer.ring.maxPayload()) {
      enqueueOversized(producer, record, stampTime);
      return;
    }
    std::uint32_t drops = 0;
    char* const at = queues.claim(producer, size, drops);
    if (at == nullptr) {
      return;  // dropped and counted
    }
    const Clock::time_point now = Clock::now();
    if (stampTime) {
      record.time = now;
    }
    const EntryHead head{now.time_since_epoch().count(), drops, 0};
    std::memcpy(at, &head, sizeof head);
    detail::RecordCodec::encode(record, at + sizeof head);
    producer.ring.publish();
  }

  // A record no ring can hold: Block hands it to the inner sink from this
  // thread in its turn; DropNewest drops it.
  void enqueueOversized(ThreadQueues::Producer& producer, Record& record,
                        bool stampTime) {
    // From inside the inner sink, it could only wait for itself.
    if (queues.overflow() == Overflow::DropNewest || queues.onWorkerThread()) {
      queues.countDrop(producer);
      return;
    }
    const Clock::time_point now = Clock::now();
    if (stampTime) {
      record.time = now;
    }
    struct Turn {
      State* state;
      ThreadQueues::Producer* producer;
      const Record* record;
    } turn{this, &producer, &record};
    queues.deliverInOrder(
        now,
        [](void* context) {
          const auto& t = *static_cast<Turn*>(context);
          if (const std::uint64_t drops =
                  ThreadQueues::takeDrops(*t.producer)) {
            DropNotice notice;
            t.state->announce(drops, t.record->time, t.record->threadId,
                              notice);
          }
          t.state->deliver(*t.record);
        },
        &turn);
  }

  // --- The background thread's side, and a caller's in its turn.

  void deliver(const Record& record) {
    if (recordSink != nullptr) {
      recordSink->write(record);
    } else {
      inner->write(record.level, record.message);
    }
  }

  void announce(std::uint64_t count, Clock::time_point time,
                std::uint64_t threadId, DropNotice& text) {
    Record record;
    record.level = LogLevel::Warn;
    record.time = time;
    record.message = text.render(count);
    record.threadId = threadId;
    deliver(record);
  }

  void deliver(const char* payload, std::size_t /*bytes*/,
               std::uint64_t /*threadId*/) override {
    deliver(detail::RecordCodec::decode(payload + sizeof(EntryHead),
                                        decodedFields));
  }

  void announceDrops(std::uint64_t count, Clock::time_point time,
                     std::uint64_t threadId) override {
    announce(count, time, threadId, notice);
  }

  void flushTargets() override {
    if (flushable != nullptr) {
      flushable->flush();
    }
  }

  void deliverNow(const Record& record) override { deliver(record); }

  [[nodiscard]] const common::ILogSink* ownSink() const noexcept override {
    return owner;
  }

  const common::ILogSink* owner = nullptr;  // the AsyncSink
  std::shared_ptr<common::ILogSink> inner;
  IFlushableSink* flushable;
  IRecordSink* recordSink;
  DropNotice notice;                 // the background thread's
  std::vector<Field> decodedFields;  // the background thread's
  ThreadQueues queues;               // last: its thread calls the above
};

AsyncSink::AsyncSink(std::shared_ptr<common::ILogSink> inner,
                     AsyncOptions options) {
  if (inner == nullptr) {
    throw std::invalid_argument("AsyncSink: the inner sink is null");
  }
  state = std::make_unique<State>(std::move(inner), options);
  state->owner = this;
}

AsyncSink::~AsyncSink() { state->queues.stop(); }

void AsyncSink::write(common::LogLevel level, std::string_view message) {
  // Every member given, so that none is zeroed before it is set; the time
  // and the thread are stamped as the record is queued.
  Record record{level, {}, message, SourceLocation{}, 0, {}, Fields{}};
  state->enqueue(record, true);
  if (state->queues.attentionNeeded() && !state->queues.onWorkerThread()) {
    state->queues.attend();
  }
}

void AsyncSink::write(const Record& record) {
  Record copy = record;
  state->enqueue(copy, false);
  if (state->queues.attentionNeeded() && !state->queues.onWorkerThread()) {
    state->queues.attend();
  }
}

void AsyncSink::flush() { state->queues.flush(); }

std::uint64_t AsyncSink::droppedCount() const noexcept {
  return state->queues.droppedCount();
}

std::uint64_t AsyncSink::failureCount() const noexcept {
  return state->queues.failureCount();
}

}  // namespace tavik::sinks
