#include "line_outlet.h"

#include <array>
#include <cstdio>
#include <new>
#include <utility>

#include "file_writer.h"

namespace tavik::sinks::detail {

using common::LogLevel;

LineOutlet::LineOutlet(FileTarget& file, LineBuffer& buffer,
                       RecordFormatter& layout, std::uint64_t maxFileBytes,
                       Rotator* rotatorHook) noexcept
    : target(file),
      lines(buffer),
      formatter(layout),
      maxBytes(rotatorHook != nullptr ? maxFileBytes : 0),
      rotator(rotatorHook) {}

std::error_code LineOutlet::takeRotateError() noexcept {
  return std::exchange(rotateError, {});
}

std::error_code LineOutlet::writeBuffered() noexcept {
  rotationFailed = false;
  std::error_code error = target.open(false);
  if (!error) {
    error = target.finishCut();
  }
  if (!error) {
    error = writeNotice();
  }
  while (!error && lines.size() != 0) {
    error = writeNextLines();
  }
  return error;
}

std::error_code LineOutlet::writeNotice() noexcept {
  // The notice goes before the lines kept, since the lines dropped were
  // older than they are.
  const std::uint64_t dropped = lines.sinceNotice();
  if (dropped == 0) {
    return {};
  }
  std::array<char, 64> text{};
  const int length = std::snprintf(text.data(), text.size(),
                                   "%llu log %s dropped after write errors",
                                   static_cast<unsigned long long>(dropped),
                                   dropped == 1 ? "record" : "records");
  const Record notice = recordNow(
      LogLevel::Warn,
      std::string_view(text.data(), static_cast<std::size_t>(length)));
  // Small enough for the stack in every layout but a long pattern.
  std::array<char, 1024> onStack{};
  char* line = onStack.data();
  const std::size_t room = formatter.maxSize(notice);
  if (room > onStack.size()) {
    try {
      noticeLine.resize(room);
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
    line = noticeLine.data();
  }
  const std::size_t size = formatter.format(notice, line);
  // The notice goes out in one write with the first line kept: a file that
  // still takes nothing refuses both, and the lines dropped meanwhile add
  // to this notice, rather than each gap getting a notice per attempt.
  std::string_view out(line, size);
  std::size_t first = 0;
  if (lines.size() != 0 &&
      (!lines.anyBoundary() || lines.firstBoundary() != 0)) {
    first = lines.lineEnd(0);
    try {
      if (line != noticeLine.data()) {
        noticeLine.assign(line, size);
      } else {
        noticeLine.resize(size);
      }
      noticeLine.append(lines.data(), first);
      out = noticeLine;
    } catch (const std::bad_alloc&) {
      first = 0;  // the notice goes alone
    }
  }
  std::size_t written = 0;
  std::error_code error = rotateIfDue(out.size(), nullptr);
  if (!error) {
    error = target.writeLine(out, written);
  }
  if (written != 0) {
    // The notice, or its start, is out; the rest of what was cut goes
    // before anything else.
    lines.noticeWritten();
    lines.remove(first);
  }
  return error;
}

std::error_code LineOutlet::writeNextLines() noexcept {
  if (lines.anyBoundary() && lines.firstBoundary() == 0) {
    const std::uint64_t tag = lines.firstTag();
    lines.dropFirstBoundary();
    return rotateIfDue(0, &tag);
  }
  // Up to the next boundary, and as many whole lines as the size limit
  // leaves room for.
  std::size_t chunk = lines.firstBoundary();
  if (maxBytes != 0 && !rotationFailed) {
    const std::uint64_t inFile = target.bytes();
    const std::uint64_t room = inFile < maxBytes ? maxBytes - inFile : 0;
    if (chunk > room) {
      std::size_t fits = lines.wholeLinesWithin(static_cast<std::size_t>(room));
      if (fits == 0 && inFile != 0) {
        return rotate(Rotator::kSizeLimit);
      }
      if (fits == 0) {
        fits = lines.lineEnd(0);  // a line over the limit has a file of its own
      }
      chunk = fits;
    }
  }
  return writeFromBuffer(chunk);
}

std::error_code LineOutlet::rotateIfDue(
    std::size_t size, const std::uint64_t* boundaryTag) noexcept {
  if (rotator == nullptr) {
    return {};
  }
  if (target.bytes() == 0) {
    if (boundaryTag != nullptr) {
      rotator->adopt(*boundaryTag);
    }
    return {};
  }
  if (boundaryTag != nullptr) {
    return rotate(*boundaryTag);
  }
  if (maxBytes != 0 && !rotationFailed && target.bytes() + size > maxBytes) {
    return rotate(Rotator::kSizeLimit);
  }
  return {};
}

std::error_code LineOutlet::rotate(std::uint64_t tag) noexcept {
  target.close();
  bool truncate = false;
  if (const std::error_code error = rotator->rotate(tag, truncate)) {
    // The file stays where it is and takes the lines meant for the next one,
    // so that none waits; the next write-out tries again.
    rotateError = error;
    rotationFailed = true;
    truncate = false;
  }
  return target.open(truncate);
}

std::error_code LineOutlet::writeFromBuffer(std::size_t size) noexcept {
  std::size_t written = 0;
  const std::error_code error = target.write(lines.data(), size, written);
  if (written != 0 && written < size && lines.data()[written - 1] != '\n') {
    // Cut inside a line: the whole line moves out of the buffer, to be
    // finished before anything else.
    const std::string_view before(lines.data(), written);
    const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0
    const std::size_t end = lines.lineEnd(lineStart);
    if (!target.keepCut({lines.data() + lineStart, end - lineStart},
                        written - lineStart)) {
      lines.countDropped(1);
    }
    written = end;
  }
  lines.remove(written);
  return error;
}

}  // namespace tavik::sinks::detail
