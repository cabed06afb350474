#ifndef TAVIK_SINKS_LINE_BUFFER_H
#define TAVIK_SINKS_LINE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tavik::sinks::detail {

// A file sink's whole lines waiting for the file, in one buffer allocated
// once, with the places between lines where a new file starts (a rotation's
// boundary, each with its tag) and the count of lines the sink had to drop.
// Lines leave from the front only, and only whole. Not thread-safe: the
// sink's lock guards it.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t capacity);

  [[nodiscard]] std::size_t capacity() const noexcept { return room; }
  [[nodiscard]] std::size_t size() const noexcept { return used; }
  [[nodiscard]] std::size_t free() const noexcept { return room - used; }
  [[nodiscard]] const char* data() const noexcept { return bytes.get(); }
  // Where the next line goes; free() bytes of room.
  [[nodiscard]] char* end() noexcept { return bytes.get() + used; }
  [[nodiscard]] bool holds(const char* at) const noexcept {
    return at >= bytes.get() && at < bytes.get() + room;
  }

  // Keeps a line; it fits. One rendered at end() is kept where it is.
  void append(std::string_view line) noexcept;

  // The offset just past the line that starts at `from`.
  [[nodiscard]] std::size_t lineEnd(std::size_t from) const noexcept;
  // The longest run of whole lines at the front that fits in `limit`
  // bytes (0 when the first line does not).
  [[nodiscard]] std::size_t wholeLinesWithin(std::size_t limit) const noexcept;
  // Removes the first `size` bytes (whole lines).
  void remove(std::size_t size) noexcept;
  // Drops the oldest lines until `size` bytes are free; counts them.
  void dropOldestUntilFree(std::size_t size) noexcept;

  // A new file starts before the next line kept, after a rotation with this
  // tag.
  void markBoundary(std::uint64_t tag);
  [[nodiscard]] bool anyBoundary() const noexcept {
    return !boundaries.empty();
  }
  // Where the first boundary is (its offset in the buffer) and its tag.
  [[nodiscard]] std::size_t firstBoundary() const noexcept {
    return boundaries.empty() ? used : boundaries.front().offset;
  }
  [[nodiscard]] std::uint64_t firstTag() const noexcept {
    return boundaries.front().tag;
  }
  void dropFirstBoundary() noexcept { boundaries.erase(boundaries.begin()); }
  void clearBoundaries() noexcept { boundaries.clear(); }

  // Lines dropped: since the notice last written, and in all.
  void countDropped(std::uint64_t lines) noexcept {
    droppedSinceNotice += lines;
    droppedTotal += lines;
  }
  [[nodiscard]] std::uint64_t sinceNotice() const noexcept {
    return droppedSinceNotice;
  }
  void noticeWritten() noexcept { droppedSinceNotice = 0; }
  [[nodiscard]] std::uint64_t dropped() const noexcept { return droppedTotal; }

  // Forgets every line and drop (a fork() child's copy: the parent writes
  // them).
  void clear() noexcept;

 private:
  struct Boundary {
    std::size_t offset;
    std::uint64_t tag;
  };

  std::size_t room;
  std::unique_ptr<char[]> bytes;  // NOLINT(modernize-avoid-c-arrays)
  std::size_t used = 0;
  // At most one per line kept, in order.
  std::vector<Boundary> boundaries;
  std::uint64_t droppedSinceNotice = 0;
  std::uint64_t droppedTotal = 0;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_LINE_BUFFER_H
