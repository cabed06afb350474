#ifndef TAVIK_LOGGER_BACKTRACE_H
#define TAVIK_LOGGER_BACKTRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tavik/backend/producer.h"
#include "tavik/record/record.h"

namespace tavik::detail {

// A logger's last calls below its level, each kept as the bytes of its call
// (as a queue entry holds them, read back by its decoder) with its time and
// thread: a kept call costs a copy, and is formatted only when written out.
// The oldest goes when the ring is full. Thread-safe: a spin lock, held
// from claim() to publish() (a copy, never a system call); take() swaps the
// ring out, so decoding happens outside it.
class Backtrace {
 public:
  explicit Backtrace(std::size_t capacity);
  ~Backtrace() = default;
  Backtrace(const Backtrace&) = delete;
  Backtrace(Backtrace&&) = delete;
  Backtrace& operator=(const Backtrace&) = delete;
  Backtrace& operator=(Backtrace&&) = delete;

  // Room for a call's bytes, with the lock held; nullptr when memory runs
  // out (the call is not kept).
  char* claim(std::size_t bytes, backend::TypeWord type) noexcept;
  void publish() noexcept;

  // A copy of a whole record.
  void keepRecord(const Record& record) noexcept;

  // Hands each kept call, oldest first, to `deliver` as a record (with the
  // field backtrace=true after its own) and empties the ring. One caller
  // at a time: false, doing nothing, while another writes it out.
  template <typename Deliver>
  bool drain(std::string_view loggerName, Deliver&& deliver);

 private:
  struct Slot {
    std::vector<char> bytes;
    backend::TypeWord type{};
    backend::Ticks time = 0;
    std::uint64_t thread = 0;
  };

  void lock() noexcept;
  void unlock() noexcept { busy.store(false, std::memory_order_release); }
  // Takes the ring's slots, oldest first, into `out`.
  std::size_t takeInto(std::vector<Slot>& out) noexcept;
  static std::chrono::system_clock::time_point timeOf(
      backend::Ticks ticks) noexcept;

  std::atomic<bool> busy{false};
  std::vector<Slot> slots;
  std::size_t next = 0;   // the slot the next call takes
  std::size_t count = 0;  // slots holding a call
  std::mutex draining;
  std::vector<Slot> taken;  // what a drain decodes, outside the lock
};

template <typename Deliver>
bool Backtrace::drain(std::string_view loggerName, Deliver&& deliver) {
  const std::unique_lock<std::mutex> one(draining, std::try_to_lock);
  if (!one.owns_lock()) {
    return false;
  }
  const std::size_t kept = takeInto(taken);
  backend::Decoded decoded;
  std::vector<Field> fields;
  for (std::size_t i = 0; i < kept; ++i) {
    Slot& slot = taken[i];
    decoded.text.clear();
    decoded.fieldText.clear();
    decoded.fields.clear();
    decoded.spans.clear();
    decoded.record = Record{};
    decoded.record.time = timeOf(slot.time);
    decoded.record.threadId = slot.thread;
    decoded.record.loggerName = loggerName;
    backend::decodeEntry(slot.type, slot.bytes.data(), decoded);
    fields.assign(decoded.record.fields.begin(), decoded.record.fields.end());
    fields.push_back(Field{"backtrace", FieldValue(true)});
    Record record = decoded.record;
    record.fields = Fields(fields.data(), fields.size());
    deliver(record);
  }
  return true;
}

}  // namespace tavik::detail

#endif  // TAVIK_LOGGER_BACKTRACE_H
