#ifndef TAVIK_BACKEND_PRODUCER_H
#define TAVIK_BACKEND_PRODUCER_H

// The caller's side of the one background thread: each thread queues
// entries into a queue of its own, which every asynchronous logger and
// AsyncSink of the process shares. An entry starts with an EntryHead that
// names its destination and the function that reads it back; the rest is
// the encoder's. Only what the callers' inline code needs is here; the
// background thread's side is private to the library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tavik/backend/clock.h"
#include "tavik/backend/export.h"
#include "tavik/backend/ring.h"
#include "tavik/record/record.h"

namespace tavik::backend {

// A destination of queued entries (an asynchronous logger, an AsyncSink)
// as its callers see it; the background thread's side is the library's.
class TAVIK_BACKEND_EXPORT QueueTarget {
 public:
  // Whether a caller has something to do after queuing: a failure of the
  // destination to report, or (after fork()) the background thread to
  // start. One relaxed load.
  [[nodiscard]] bool needsAttention() const noexcept {
    return attention.load(std::memory_order_relaxed);
  }

  // Does what needsAttention() says: starts a missing background thread,
  // then rethrows the destination's first failure not yet reported, as it
  // was thrown. Not from the background thread (from inside a sink).
  void attend();

  // The most one thread may have queued for the destination, in bytes.
  [[nodiscard]] std::size_t budgetBytes() const noexcept { return budget; }

  // Whether a thread's first call for the destination allocates its queue
  // whole and keeps it that size.
  [[nodiscard]] bool preallocates() const noexcept { return preallocate; }

  QueueTarget(const QueueTarget&) = delete;
  QueueTarget(QueueTarget&&) = delete;
  QueueTarget& operator=(const QueueTarget&) = delete;
  QueueTarget& operator=(QueueTarget&&) = delete;

 protected:
  explicit QueueTarget(std::size_t bytes) noexcept : budget(bytes) {}
  QueueTarget() = default;
  ~QueueTarget() = default;

  std::atomic<bool> attention{false};
  std::size_t budget = std::size_t{1} << 20U;
  bool preallocate = false;
};

// One thread's share of a destination's queue: what the thread has queued
// for it, what the background thread has delivered of that, and the drops
// not yet announced. It bounds what a slow destination holds back however
// many destinations share the thread's queue. Owned by the thread's queue.
struct Budget {
  explicit Budget(QueueTarget* destination) noexcept
      : target(destination), readerTarget(destination) {}

  // The destination, as the producer reads it on every call.
  QueueTarget* target;
  // The producer's: bytes queued, and the delivered count last read.
  std::uint64_t queued = 0;
  std::uint64_t seenDelivered = 0;
  // Records dropped and not announced yet: counted by the producer, taken
  // by its next entry for the destination or by the background thread.
  std::atomic<std::uint64_t> drops{0};
  // The background thread's: the destination again, on a line no caller
  // writes (the first is written on every call, and an entry read from it
  // would pull it to the background thread's core each time), and the bytes
  // delivered.
  alignas(64) QueueTarget* readerTarget;
  std::atomic<std::uint64_t> delivered{0};
};

// A field whose value is text the decoder made, in Decoded::fieldText, as
// an offset and a size until that text stops growing.
struct TextSpan {
  std::size_t field;
  std::size_t offset;
  std::size_t size;
};

// One record read back from a queue, with room for the text its decoder
// makes. The background thread fills in the time, the thread and the
// logger's name before the decoder runs; the decoder sets the rest, and may
// set those too. Its buffers are reused from record to record.
struct Decoded {
  Record record;
  std::string text;
  std::string fieldText;
  std::vector<Field> fields;
  std::vector<TextSpan> spans;

  // Points the fields of `spans` into fieldText, once it is complete.
  void fixFieldTexts() noexcept {
    for (const TextSpan& span : spans) {
      fields[span.field].value =
          std::string_view(fieldText.data() + span.offset, span.size);
    }
  }
};

struct EntryType;

// Reads an entry back: `type` is the EntryType its head names, `tag` the
// small number the head carries beside it, `payload` what follows the
// EntryHead. May throw only what allocation throws: a decoder catches its
// own failures and says so in the record.
using DecodeFunction = void (*)(const EntryType& type, std::uint32_t tag,
                                const char* payload, Decoded& out);

// What kind an entry is: every entry's head points to one, with static
// storage, and an encoder may put in it, once, whatever every entry of the
// kind shares (the front-end puts the call site there: its format string,
// file, function and line), so that entries carry only what varies.
struct EntryType {
  DecodeFunction decode;
};

// The head's word for its type: the EntryType's address, with a tag of
// 0 to 7 in the low bits that its alignment leaves free. A type of its own,
// so that it is never taken for a size or a count.
enum class TypeWord : std::uintptr_t {};
inline constexpr std::uintptr_t kTagMask = 7;
static_assert(alignof(EntryType) > kTagMask, "the tag needs three bits");

inline TypeWord typeWord(const EntryType& type, std::uint32_t tag) noexcept {
  return TypeWord{reinterpret_cast<std::uintptr_t>(&type) | tag};
}

// Decodes an entry by its type word.
inline void decodeEntry(TypeWord word, const char* payload, Decoded& out) {
  const auto bits = static_cast<std::uintptr_t>(word);
  // The word was made of the type's address (typeWord): the pointer is its
  // own, tag bits aside.
  const EntryType& type =
      *reinterpret_cast<const EntryType*>(  // NOLINT(performance-no-int-to-ptr)
          bits & ~kTagMask);
  type.decode(type, static_cast<std::uint32_t>(bits & kTagMask), payload, out);
}

// An entry's head: 24 bytes. The records dropped just before it, rarely
// any, travel in the ring's mark (Ring::setMark), not here.
struct EntryHead {
  // When the call began (after ThreadQueue::claim marked it begun).
  Ticks time;
  // The thread's share of the destination's queue, which names it.
  Budget* budget;
  TypeWord type;
};

// Stores `value` at `offset` bytes into an entry, which needs no
// alignment. Heads are written one field at a time, never built on the
// stack and copied: a copy reads them back with wider loads than their
// fields were stored with, which stalls the call until the stores are done.
template <typename T>
TAVIK_ALWAYS_INLINE void storeAt(char* at, std::size_t offset,
                                 const T& value) noexcept {
  // T may be a pointer: its own bytes are what is stored.
  std::memcpy(at + offset, &value,
              sizeof(T));  // NOLINT(bugprone-sizeof-expression)
}

// Writes an EntryHead at the start of a claimed entry, reading the clock
// for its time.
TAVIK_ALWAYS_INLINE void putEntryHead(char* at, Budget* budget,
                                      TypeWord type) noexcept {
  storeAt(at, offsetof(EntryHead, time), callTicks());
  storeAt(at, offsetof(EntryHead, budget), budget);
  storeAt(at, offsetof(EntryHead, type), type);
}

// A thread's queue: the rings its entries go through, oldest first, of
// which the producer writes the last. It starts small and grows, up to the
// largest queue any live destination asks for, only when its thread queues
// faster than the background thread reads; the background thread asks for
// a smaller one when a large one stays idle. The caller's side (claim,
// publish) is the owning thread's alone, takes no lock and makes no system
// call while the ring has room. The thread's calls are counted as they
// begin and end, so that the background thread can tell a call in
// progress, and keep the order of calls across threads.
class TAVIK_BACKEND_EXPORT ThreadQueue {
 public:
  // Attention bits: the slow path has something to do.
  static constexpr std::uint32_t kDrops = 1;   // drops to announce
  static constexpr std::uint32_t kResize = 2;  // a ring of another size

  explicit ThreadQueue(std::size_t ringBytes);
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue(ThreadQueue&&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ThreadQueue& operator=(ThreadQueue&&) = delete;

  // Room for an entry of `bytes` bytes for `destination`, its EntryHead
  // first, with the call begun and `budget` the thread's share of the
  // destination's queue; the drops to announce before it are in the ring's
  // mark. The caller reads the clock next, writes the entry and publishes
  // it.
  // When the queue, or the destination's share of it, is full: waits for
  // room (Overflow::Block), or counts a drop for the destination and
  // returns nullptr (Overflow::DropNewest, and on the background thread,
  // which cannot wait for itself). `bytes` is at most maxEntry().
  TAVIK_ALWAYS_INLINE char* claim(std::size_t bytes, QueueTarget& destination,
                                  Budget*& budget) {
    Budget* const share = lastBudget;
    if (attention.load(std::memory_order_relaxed) == 0 && share != nullptr &&
        share->target == &destination &&
        share->queued + bytes - share->seenDelivered <=
            destination.budgetBytes()) {
      if (char* at = ring->reserve(bytes)) {
        share->queued += bytes;
        budget = share;
        beginCall();
        return at;
      }
    }
    return claimSlow(bytes, destination, budget);
  }

  // Publishes the entry claimed last and ends its call.
  TAVIK_ALWAYS_INLINE void publish() noexcept {
    ring->publish();
    calls = started.load(std::memory_order_relaxed);
    ended.store(calls, std::memory_order_release);
  }

  // The largest entry any queue takes now; a larger one is handed over in
  // its turn on the caller's thread instead (see the backend).
  [[nodiscard]] static std::size_t maxEntry() noexcept {
    return Ring::maxPayload(largestRing.load(std::memory_order_relaxed));
  }

  // Counts a record the thread dropped for the destination, to be
  // announced before its next record for it (or at a flush).
  void countDrop(QueueTarget& target);

  // The OS's id of the thread that owns the queue.
  [[nodiscard]] std::uint64_t threadId() const noexcept { return thread; }

 private:
  friend class QueueAccess;

  char* claimSlow(std::size_t bytes, QueueTarget& target, Budget*& budget);
  // Pieces of claimSlow(): a smaller ring when the background thread asked
  // for one; room within the destination's share, in a larger ring when
  // this one is full; the drops to announce before the entry.
  void shrinkIfAsked(std::size_t largest);
  // For a destination that preallocates: the ring as large as queues may
  // be, once, and kept.
  void pinWhole(std::size_t largest);
  void moveTo(Ring* next) noexcept;
  char* reserveWithin(Budget& budget, std::size_t bytes,
                      const QueueTarget& target, std::size_t largest);
  std::uint32_t takeDrops(Budget& budget);
  // The thread's share of a destination's queue, made at its first use.
  Budget& budgetFor(QueueTarget& target);
  // Clears kDrops when no share has drops left; under the shared lock.
  void clearDropsBitLocked() noexcept;

  TAVIK_ALWAYS_INLINE void beginCall() noexcept {
    started.store(calls + 1, std::memory_order_relaxed);
    // The clock is read after this store, never before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // The largest ring a queue may grow to: the largest queue a live
  // destination asks for.
  static std::atomic<std::size_t> largestRing;

  // The producer's line.
  alignas(64) Ring* ring;
  std::uint64_t calls = 0;
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint32_t> attention{0};
  Budget* lastBudget = nullptr;

  // The ring was allocated whole for a destination that preallocates: it
  // grows only for an entry it could never take, and never shrinks.
  bool pinned = false;

  // The background thread's: the oldest ring it has not finished, and the
  // entries it has read, for the exit to tell what it leaves behind.
  alignas(64) Ring* readRing;
  std::atomic<std::uint64_t> entriesRead{0};
  // The size of the producer's ring, written as it moves to another.
  std::atomic<std::size_t> ringBytes;
  // What the slow path shares with the background thread (see
  // thread_queue.cpp).
  struct Shared;
  Shared* shared;
  // Read for every record the background thread delivers, so kept off the
  // producer's line, which each call writes; set once (again in a fork()
  // child).
  std::uint64_t thread;
};

// The calling thread's queue, made and registered on its first call.
TAVIK_BACKEND_EXPORT ThreadQueue& threadQueueSlow();

// The same, from a per-thread cache.
TAVIK_ALWAYS_INLINE ThreadQueue& threadQueue() {
  thread_local ThreadQueue* cached = nullptr;
  if (cached == nullptr) {
    cached = &threadQueueSlow();
  }
  return *cached;
}

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_PRODUCER_H
