#include "backtrace.h"

#include <algorithm>
#include <thread>

#include "tavik/backend/backend.h"
#include "tavik/backend/record_codec.h"

namespace tavik::detail {

Backtrace::Backtrace(std::size_t capacity) : slots(capacity), taken(capacity) {}

void Backtrace::lock() noexcept {
  for (unsigned spins = 0; busy.exchange(true, std::memory_order_acquire);
       ++spins) {
    if (spins >= 64) {
      std::this_thread::yield();
    }
  }
}

char* Backtrace::claim(std::size_t bytes, backend::TypeWord type) noexcept {
  const backend::Ticks time = backend::callTicks();
  const std::uint64_t thread = currentThreadId();
  lock();
  Slot& slot = slots[next];
  try {
    // At least a byte, so that a call with nothing to copy (no arguments)
    // gets room that is not null, which would say it was not kept.
    slot.bytes.resize(bytes == 0 ? 1 : bytes);
  } catch (...) {
    unlock();
    return nullptr;
  }
  slot.type = type;
  slot.time = time;
  slot.thread = thread;
  next = (next + 1) % slots.size();
  count = std::min(count + 1, slots.size());
  return slot.bytes.data();
}

void Backtrace::publish() noexcept { unlock(); }

void Backtrace::keepRecord(const Record& record) noexcept {
  const std::size_t size = backend::RecordCodec::encodedSize(record);
  if (size == 0) {
    return;  // a text of 4 GiB: not kept
  }
  if (char* const at =
          claim(size, backend::typeWord(backend::RecordCodec::kType, 0))) {
    backend::RecordCodec::encode(record, at);
    publish();
  }
}

std::size_t Backtrace::takeInto(std::vector<Slot>& out) noexcept {
  lock();
  const std::size_t kept = count;
  // The oldest is `kept` slots before the next one; the byte buffers are
  // swapped, so that neither side allocates once both are warm.
  const std::size_t first = (next + slots.size() - kept) % slots.size();
  for (std::size_t i = 0; i < kept; ++i) {
    std::swap(out[i], slots[(first + i) % slots.size()]);
  }
  count = 0;
  next = 0;
  unlock();
  return kept;
}

std::chrono::system_clock::time_point Backtrace::timeOf(
    backend::Ticks ticks) noexcept {
  return backend::Backend::timeOf(ticks);
}

}  // namespace tavik::detail
