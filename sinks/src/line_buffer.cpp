#include "line_buffer.h"

#include <algorithm>
#include <cstring>

namespace tavik::sinks::detail {

LineBuffer::LineBuffer(std::size_t capacity)
    : room(capacity),
      bytes(std::make_unique<char[]>(  // NOLINT(modernize-avoid-c-arrays)
          capacity)) {}

void LineBuffer::append(std::string_view line) noexcept {
  if (line.data() != end()) {
    std::memmove(end(), line.data(), line.size());
  }
  used += line.size();
}

std::size_t LineBuffer::lineEnd(std::size_t from) const noexcept {
  const void* newline = std::memchr(bytes.get() + from, '\n', used - from);
  return newline == nullptr
             ? used
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        bytes.get()) +
                   1;
}

std::size_t LineBuffer::wholeLinesWithin(std::size_t limit) const noexcept {
  if (limit == 0) {
    return 0;
  }
  const std::string_view start(bytes.get(), std::min(limit, used));
  return start.rfind('\n') + 1;  // npos + 1 == 0: not even one line
}

void LineBuffer::remove(std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
  char* const start = bytes.get();
  std::memmove(start, start + size, used - size);
  used -= size;
  for (Boundary& boundary : boundaries) {
    boundary.offset = boundary.offset > size ? boundary.offset - size : 0;
  }
}

void LineBuffer::dropOldestUntilFree(std::size_t size) noexcept {
  std::size_t cut = 0;
  while (room - (used - cut) < size && cut < used) {
    cut = lineEnd(cut);
    countDropped(1);
  }
  remove(cut);
}

void LineBuffer::markBoundary(std::uint64_t tag) {
  if (!boundaries.empty() && boundaries.back().offset == used) {
    boundaries.back().tag = tag;  // no line lies between the two
    return;
  }
  boundaries.push_back({used, tag});
}

void LineBuffer::clear() noexcept {
  used = 0;
  boundaries.clear();
  droppedSinceNotice = 0;
}

}  // namespace tavik::sinks::detail
