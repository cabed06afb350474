#include "tavik/backend/backend.h"

#include <array>
#include <cstring>
#include <utility>

#include "queues.h"
#include "tavik/backend/lifecycle.h"
#include "tavik/backend/record_codec.h"
#include "worker.h"

namespace tavik::backend {

void Backend::attach(Destination& destination) {
  Worker::instance().attach(destination);
}

void Backend::detach(Destination& destination) noexcept {
  Worker::instance().detach(destination);
}

void Backend::flush(Destination& destination) {
  Worker::instance().flush(destination);
}

void QueueTarget::attend() {
  Worker& worker = Worker::instance();
  if (worker.onThread()) {
    return;  // from inside a sink: reported to a caller later
  }
  // Comes before rethrowPending(), which may leave by an exception: a pending failure must not
  // keep a missing thread from being started.
  if (Worker::missing()) {
    worker.ensureThread();
  }
  Destination::of(*this).rethrowPending();
}

void Backend::deliverInOrder(Destination& destination, Ticks time,
                             void (*deliver)(void*), void* context) {
  Worker::instance().deliverInOrder(time, deliver, context, destination);
}

void Backend::control(void (*run)(void*) noexcept, void* context) {
  Worker::instance().control(run, context);
}

bool Backend::onBackendThread() noexcept {
  return Worker::instance().onThread();
}

bool Backend::deliversHere() noexcept { return Worker::instance().tookOver(); }

void Backend::deliverHere(Destination& destination, Records records) noexcept {
  // Marked before the delivery, so the mark stands even if the destination throws partway through.
  for (const Record& record : records) {
    if (isCrashRecord(record)) {
      destination.crashRecordSeen = true;
    }
  }
  // The previous value is put back below, so a delivery nested inside another leaves the outer
  // one's destination in place.
  detail::RunFailures* const outer =
      std::exchange(detail::runFailures(), &destination);
  try {
    destination.deliver(records);
  } catch (...) {
    destination.recordFailure(std::current_exception());
  }
  detail::runFailures() = outer;
}

namespace {

// Claims room for an encoded record in the calling thread's queue, writes
// its head and `encode`'s bytes after it, and publishes it; a record the
// destination's overflow drops is counted by claim().
template <typename Encode>
void queueEncoded(ThreadQueue& queue, Destination& destination,
                  std::size_t size, Encode&& encode) {
  Budget* budget = nullptr;
  char* const at = queue.claim(size, destination, budget);
  if (at == nullptr) {
    return;
  }
  putEntryHead(at, budget, typeWord(RecordCodec::kType, 0));
  encode(at + sizeof(EntryHead));
  queue.publish();
}

}  // namespace

void Backend::queueRecord(Destination& destination, const Record& record) {
  if (deliversHere()) {
    // The gaps filled here are those decodeEntry() leaves to the reader's values on the queued
    // path: a zero time, a zero thread and an empty logger name.
    Record now = record;
    if (now.time == std::chrono::system_clock::time_point()) {
      now.time = timeOf(callTicks());
    }
    if (now.threadId == 0) {
      now.threadId = currentThreadId();
    }
    if (now.loggerName.empty()) {
      now.loggerName = destination.loggerName();
    }
    deliverHere(destination, Records(&now, 1));
    return;
  }
  ThreadQueue& queue = threadQueue();
  const std::size_t encoded = RecordCodec::encodedSize(record);
  const std::size_t size = sizeof(EntryHead) + encoded;
  // The head counts towards the limit: a record encoded to maxEntry() - sizeof(EntryHead) bytes
  // still fits, one byte more does not.
  if (encoded == 0 || size > ThreadQueue::maxEntry()) {
    // No queue can hold it: in its turn from here, or dropped.
    if (destination.overflow() == Overflow::DropNewest || onBackendThread()) {
      queue.countDrop(destination);
      return;
    }
    // Read once, so that the record's place in the order and the time it is given come from the
    // same count.
    const Ticks ticks = callTicks();
    Record whole = record;
    if (whole.time == std::chrono::system_clock::time_point()) {
      whole.time = timeOf(ticks);
    }
    if (whole.threadId == 0) {
      whole.threadId = queue.threadId();
    }
    if (whole.loggerName.empty()) {
      whole.loggerName = destination.loggerName();
    }
    // Works on this call's locals by reference, so it may only run before queueRecord() returns.
    auto inTurn = [&] {
      std::array<char, Destination::kNoticeBytes> text{};
      QueueAccess::takeDrops(queue, destination, [&](std::uint64_t count) {
        // Copied from the record for its time, thread and logger name; the source and fields are
        // then emptied, as they describe the record and not the drop.
        Record notice = whole;
        notice.level = common::LogLevel::Warn;
        notice.message = destination.dropNotice(count, text.data());
        notice.source = SourceLocation{};
        notice.fields = Fields{};
        destination.deliver(Records(&notice, 1));
      });
      destination.deliver(Records(&whole, 1));
    };
    deliverInOrder(destination, ticks, inTurn);
    return;
  }
  queueEncoded(queue, destination, size,
               [&](char* out) { RecordCodec::encode(record, out); });
}

void Backend::queueMessage(Destination& destination, common::LogLevel level,
                           std::string_view message) {
  const std::size_t encoded = RecordCodec::messageSize(message);
  const std::size_t size = sizeof(EntryHead) + encoded;
  if (encoded == 0 || size > ThreadQueue::maxEntry() || deliversHere()) {
    // The zero time, zero thread and empty name are filled in by queueRecord(), whichever of its
    // paths it takes.
    queueRecord(destination,
                Record{level, {}, message, SourceLocation{}, 0, {}, Fields{}});
    return;
  }
  queueEncoded(threadQueue(), destination, size, [&](char* out) {
    RecordCodec::encodeMessage(level, message, out);
  });
}

std::chrono::system_clock::time_point Backend::timeOf(Ticks ticks) noexcept {
  return systemTimeOf(ticks);
}

}  // namespace tavik::backend
