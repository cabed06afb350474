#include "batch.h"

#include <exception>
#include <utility>

#include "tavik/backend/backend.h"
#include "tavik/backend/lifecycle.h"

namespace tavik::backend {

// Room for typical texts in every slot beforehand, so that a warm batch
// allocates nothing whichever slot a record lands in.
Batch::Batch() : slots(kCapacity), records(kCapacity), notices(kCapacity) {
  for (Decoded& slot : slots) {
    slot.text.reserve(256);
    slot.fieldText.reserve(256);
    slot.fields.reserve(16);
    slot.spans.reserve(16);
  }
}

// Does not check for room: takes() must have agreed before. Clearing the texts and vectors keeps
// their capacity for the next run.
Decoded& Batch::next(Destination& destination) {
  current = &destination;
  Decoded& slot = slots[count++];
  slot.text.clear();
  slot.fieldText.clear();
  slot.fields.clear();
  slot.spans.clear();
  slot.record = Record{};
  return slot;
}

void Batch::add(const Merge::Entry& entry, const EntryHead& head) {
  Destination& destination = Destination::of(*head.budget->readerTarget);
  const auto time = Backend::timeOf(head.time);
  const std::uint64_t thread = entry.queue->threadId();
  if (const std::uint32_t drops = Ring::markOf(entry.payload); drops != 0) {
    char* const text = notices[count].data();
    Decoded& notice = next(destination);
    notice.record.level = common::LogLevel::Warn;
    notice.record.time = time;
    notice.record.message = destination.dropNotice(drops, text);
    notice.record.threadId = thread;
    notice.record.loggerName = destination.loggerName();
  }
  Decoded& slot = next(destination);
  slot.record.time = time;
  slot.record.threadId = thread;
  slot.record.loggerName = destination.loggerName();
  try {
    decodeEntry(head.type, entry.payload + sizeof(EntryHead), slot);
  } catch (...) {
    // Nothing but allocation fails here; the record is lost, and said so.
    --count;
    destination.recordFailure(std::current_exception());
  }
}

// Copies the Record but not the texts it points to; they must stay valid until deliver() returns.
void Batch::addRecord(Destination& destination, const Record& record) {
  Decoded& slot = next(destination);
  slot.record = record;
}

void Batch::deliver(bool crashing) noexcept {
  if (count == 0) {
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    records[i] = slots[i].record;
    if (crashing && isCrashRecord(records[i])) {
      current->crashRecordSeen = true;
    }
  }
  Destination& destination = *current;
  flight = Records(records.data(), count);
  detail::recordBeingWritten() = nullptr;
  detail::RunFailures* const outer =
      std::exchange(detail::runFailures(), &destination);
  try {
    destination.deliver(flight);
  } catch (...) {
    destination.recordFailure(std::current_exception());
  }
  detail::runFailures() = outer;
  flight = Records();
  count = 0;
  current = nullptr;
}

}  // namespace tavik::backend
