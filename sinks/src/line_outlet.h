#ifndef TAVIK_SINKS_LINE_OUTLET_H
#define TAVIK_SINKS_LINE_OUTLET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "file_target.h"
#include "line_buffer.h"
#include "tavik/record/layout.h"

namespace tavik::sinks::detail {

class Rotator;

// Hands a file writer's buffered lines to its file as whole lines: first
// the notice of lines dropped, then the lines up to the next boundary, or
// as many as the size limit leaves room for, rotating the file (through the
// Rotator) at each boundary and at the limit. A failed rotation leaves the
// lines in the same file and is kept for takeRotateError(). Works on the
// writer's target, buffer and formatter, under the writer's lock; reports
// the OS's errors as error codes and never throws.
class LineOutlet {
 public:
  // A maxFileBytes of 0, or a null rotator, is no limit.
  LineOutlet(FileTarget& file, LineBuffer& buffer, RecordFormatter& layout,
             std::uint64_t maxFileBytes, Rotator* rotatorHook) noexcept;

  // Writes out everything buffered (opening the file if it is not open).
  std::error_code writeBuffered() noexcept;
  // Before a line of `size` bytes goes out on its own: rotates when a
  // boundary is due (with `boundaryTag`) or the line would take the file
  // past the limit. Returns the error of opening the new file, if any.
  std::error_code rotateIfDue(std::size_t size,
                              const std::uint64_t* boundaryTag) noexcept;
  // The error of the latest rotation that failed, once.
  std::error_code takeRotateError() noexcept;

  // Bytes in the current file, counting those still buffered for it.
  [[nodiscard]] std::uint64_t fileBytes() const noexcept {
    return target.bytes() + target.cutLeft() + lines.size();
  }
  [[nodiscard]] std::uint64_t limit() const noexcept { return maxBytes; }

 private:
  std::error_code writeNotice() noexcept;
  // Writes the lines up to the next boundary or size limit, or rotates.
  std::error_code writeNextLines() noexcept;
  std::error_code rotate(std::uint64_t tag) noexcept;
  // Writes the first `size` bytes of the buffer and removes what went out.
  std::error_code writeFromBuffer(std::size_t size) noexcept;

  FileTarget& target;
  LineBuffer& lines;
  RecordFormatter& formatter;
  std::uint64_t maxBytes;
  Rotator* rotator;
  // The drop notice, when a long pattern makes it too long for the stack.
  std::string noticeLine;
  // The latest rotation failed; reported once, by the write that saw it.
  std::error_code rotateError;
  // A rotation failed during this write-out: the rest goes to the same file.
  bool rotationFailed = false;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_LINE_OUTLET_H
