#ifndef TAVIK_BACKEND_RING_H
#define TAVIK_BACKEND_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "tavik/backend/export.h"
#include "tavik/backend/inline.h"

namespace tavik::backend {

// A bounded queue of variable-size entries between one producing thread and
// the background thread, in a buffer allocated once and touched only as it
// is used. The producer reserves room for an entry, writes it and publishes
// it with one release store; the consumer reads entries in order and hands
// the room back in steps. Neither side takes a lock, allocates or makes a
// system call. Each entry's payload starts 8-byte aligned. A thread's
// rings form a chain when its queue grows or shrinks: the producer links
// the next ring once it has published its last entry here. Not copyable or
// movable: both sides hold pointers to it.
class TAVIK_BACKEND_EXPORT Ring {
 public:
  // The buffer is the capacity rounded up to a power of two, at least
  // kMinBytes.
  static constexpr std::size_t kMinBytes = 4096;
  static constexpr std::size_t kHeaderBytes = 8;

  explicit Ring(std::size_t capacityBytes);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring(Ring&&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring& operator=(Ring&&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return size; }
  // The largest payload a ring of this capacity takes, wherever it stands.
  static constexpr std::size_t maxPayload(std::size_t capacity) noexcept {
    return capacity / 2 - kHeaderBytes;
  }

  // --- The producer's side.

  // Room for an entry of `bytes` payload bytes, or nullptr when the ring has
  // none now; the entry stays invisible until publish(). bytes <=
  // maxPayload(capacity()).
  TAVIK_ALWAYS_INLINE char* reserve(std::size_t bytes) noexcept {
    const std::uint64_t need = entryBytes(bytes);
    std::uint64_t position = pending;
    const std::uint64_t offset = position & mask;
    const std::uint64_t tail = size - offset;
    const std::uint64_t total = need <= tail ? need : tail + need;
    if (total > size - (position - cachedRead)) {
      cachedRead = consumed.load(std::memory_order_acquire);
      if (total > size - (position - cachedRead)) {
        return nullptr;
      }
    }
    char* at = buffer + offset;
    if (need > tail) {
      // The rest of the buffer is skipped; the entry starts at its head.
      putHeader(at, kWrap);
      position += tail;
      at = buffer;
    }
    putHeader(at, static_cast<std::uint32_t>(bytes));
    pending = position + need;
    return at + kHeaderBytes;
  }

  // Each entry's header has room for a word of the producer's, the mark,
  // 0 unless set after reserve() and before publish(); read back with the
  // payload. It costs no byte of the entry.
  static void setMark(char* payload, std::uint32_t mark) noexcept {
    std::memcpy(payload - sizeof mark, &mark, sizeof mark);
  }
  [[nodiscard]] static std::uint32_t markOf(const char* payload) noexcept {
    std::uint32_t mark = 0;
    std::memcpy(&mark, payload - sizeof mark, sizeof mark);
    return mark;
  }

  // Makes the entries reserved so far visible to the consumer.
  TAVIK_ALWAYS_INLINE void publish() noexcept {
    published.store(pending, std::memory_order_release);
  }

  // Whether everything the producer reserved has been handed back; reads
  // the consumer's position, so for the producer's slow path.
  [[nodiscard]] bool emptyNow() noexcept {
    cachedRead = consumed.load(std::memory_order_acquire);
    return pending == cachedRead;
  }

  // Links the ring that follows this one; every entry of this one is
  // published first.
  void link(Ring* following) noexcept {
    next.store(following, std::memory_order_release);
  }

  // --- The consumer's side.

  // The payload of the next published entry and its size, or nullptr when
  // there is none (or none before the cap).
  const char* peek(std::size_t& bytes) noexcept {
    for (;;) {
      if (read == seenPublished) {
        const std::uint64_t now = published.load(std::memory_order_acquire);
        seenPublished = now < cap ? now : cap;
        if (read == seenPublished) {
          return nullptr;
        }
      }
      const char* at = buffer + (read & mask);
      std::uint32_t header = 0;
      std::memcpy(&header, at, sizeof header);
      if (header == kWrap) {
        read += size - (read & mask);
        continue;
      }
      bytes = header;
      return at + kHeaderBytes;
    }
  }

  // Moves past the entry peek() gave, of `bytes` payload bytes. Its room
  // stays the consumer's, and what was read from it valid, until
  // handBack().
  void advance(std::size_t bytes) noexcept { read += entryBytes(bytes); }

  // Gives the room of every entry moved past back to the producer.
  void handBack() noexcept {
    if (handedBack != read) {
      handedBack = read;
      consumed.store(read, std::memory_order_release);
    }
  }

  // Whether an entry the consumer already knows to be published is still
  // unread. Reads only the consumer's own line, so it costs nothing while
  // the producer writes.
  [[nodiscard]] bool unreadSeen() const noexcept {
    return read != seenPublished;
  }

  // Whether every published entry has been read.
  [[nodiscard]] bool drained() noexcept {
    return read == published.load(std::memory_order_acquire);
  }

  // The ring after this one, once linked.
  [[nodiscard]] Ring* following() const noexcept {
    return next.load(std::memory_order_acquire);
  }

  // The consumer reads no entry published after this call (a crash's
  // snapshot), until uncap().
  void capAtPublished() noexcept {
    cap = published.load(std::memory_order_acquire);
    if (seenPublished > cap) {
      seenPublished = cap;
    }
  }
  void uncap() noexcept { cap = kUncapped; }

  // Forgets every entry, for a fork() child whose parent delivers them;
  // only when neither side runs.
  void reset() noexcept;

 private:
  static constexpr std::uint32_t kWrap = 0xFFFFFFFFU;
  static constexpr std::uint64_t kUncapped =
      std::numeric_limits<std::uint64_t>::max();

  static constexpr std::uint64_t entryBytes(std::size_t bytes) noexcept {
    return kHeaderBytes + ((bytes + 7) & ~std::uint64_t{7});
  }
  // The size, and a mark of 0: one store for both.
  static void putHeader(char* at, std::uint32_t header) noexcept {
    const std::uint64_t word = header;
    std::memcpy(at, &word, sizeof word);
  }

  // Set at construction.
  std::size_t size;
  std::uint64_t mask;
  char* buffer;

  // The producer's own, and what it publishes.
  alignas(64) std::uint64_t pending = 0;  // the end of the reserved entries
  std::uint64_t cachedRead = 0;           // a recent `consumed`
  std::atomic<std::uint64_t> published{0};
  std::atomic<Ring*> next{nullptr};

  // The consumer's own, and what it hands back.
  alignas(64) std::uint64_t read = 0;
  std::uint64_t seenPublished = 0;
  std::uint64_t handedBack = 0;
  std::uint64_t cap = kUncapped;
  std::atomic<std::uint64_t> consumed{0};
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_RING_H
