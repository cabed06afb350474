#include "file_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace tavik::sinks::detail {

using common::LogLevel;

FileWriter::FileWriter(std::filesystem::path path, FileOptions fileOptions,
                       std::mutex& sinkLock, const common::ILogSink* owner,
                       std::uint64_t maxFileBytes, Rotator* rotatorHook)
    : options(std::move(fileOptions)),
      lock(sinkLock),
      ownerSink(owner),
      maxBytes(rotatorHook != nullptr ? maxFileBytes : 0),
      rotator(rotatorHook),
      formatter(options.layout, options.timestamps),
      target(std::move(path)),
      lines(options.bufferBytes),
      // Capped at a century, so that a deadline cannot overflow.
      delay(std::clamp<std::chrono::milliseconds>(
          options.maxDelay, std::chrono::milliseconds(0),
          std::chrono::hours(24 * 366 * 100))) {
  if (const std::error_code error = target.open(false)) {
    target.fail(error, "cannot open");
  }
  Flusher::enroll(*this);
  try {
    backend::enroll(*this, Stage::File);
  } catch (...) {
    Flusher::withdraw(*this);
    throw;
  }
}

FileWriter::~FileWriter() {
  Flusher::withdraw(*this);
  backend::withdraw(*this);
  const std::uint64_t pending = lines.size() + target.cutLeft();
  const std::uint64_t dropped = lines.sinceNotice();
  const std::error_code error = writeBuffered();
  target.close();
  if (error) {
    // Nothing can be thrown from here, and these records would otherwise
    // vanish without a word.
    std::fprintf(stderr,
                 "tavik: %llu bytes of log lines (and %llu records dropped "
                 "before them) could not be written to \"%s\": %s\n",
                 static_cast<unsigned long long>(pending),
                 static_cast<unsigned long long>(dropped),
                 platform::displayPath(target.path()).c_str(),
                 error.message().c_str());
  }
}

void FileWriter::write(const Record& record) {
  const std::string_view line = render(record);
  // A line that would take the file past the limit rotates it now: what is
  // buffered goes out first, as much as fits, then the file moves away.
  const std::uint64_t inFile = fileBytes();
  commit(line, record.level,
         maxBytes != 0 && inFile != 0 && inFile + line.size() > maxBytes);
}

std::string_view FileWriter::render(const Record& record) {
  crashRecordSeen = crashRecordSeen || backend::isCrashRecord(record);
  const std::size_t room = formatter.maxSize(record);
  if (room > lines.free() && room <= lines.capacity()) {
    // Make room to render in place. Should the OS refuse the lines, they
    // stay, and the write that needs them gone reports it.
    static_cast<void>(writeBuffered());
  }
  char* out = nullptr;
  if (room <= lines.free()) {
    out = lines.end();
  } else {
    if (scratch.size() < room) {
      scratch.resize(room);
    }
    out = scratch.data();
  }
  return {out, formatter.format(record, out)};
}

void FileWriter::commit(std::string_view line, LogLevel level, bool writeOut) {
  if (delay == Clock::duration::zero() || backgroundFailed) {
    writeOut = true;
  } else if (!flushArmed) {
    // The deadline is taken before the line is kept, so it covers it.
    Flusher::schedule(*this, Clock::now() + delay);
    flushArmed = true;
  }
  if (line.size() > lines.free()) {
    if (!commitOverflowing(line)) {
      return;
    }
  } else {
    lines.append(line);
  }
  if (writeOut || static_cast<std::int32_t>(level) >=
                      static_cast<std::int32_t>(options.flushLevel)) {
    if (const std::error_code error = writeBuffered()) {
      target.fail(error, "cannot write to");
    }
    backgroundFailed = false;
  }
  throwRotateError();
}

bool FileWriter::commitOverflowing(std::string_view line) {
  // The line does not fit after what is buffered: hand that to the OS
  // first, and keep the line where it is until then.
  if (lines.holds(line.data())) {
    scratch.assign(line);
    line = scratch;
  }
  const std::error_code error = writeBuffered();
  if (error) {
    // The file takes nothing now. A line that no buffer can hold is the
    // only one lost; otherwise the oldest lines make room for it.
    if (line.size() > lines.capacity()) {
      lines.countDropped(1);
    } else {
      lines.dropOldestUntilFree(line.size());
      lines.append(line);
    }
    target.fail(error, "cannot write to");
  }
  if (line.size() > lines.capacity()) {
    writeAlone(line);
    return false;
  }
  lines.append(line);
  return true;
}

void FileWriter::writeAlone(std::string_view line) {
  // Too long for any buffer: on its own, straight to the OS, after the
  // rotation that a boundary or the size limit asks for.
  const bool boundary = lines.anyBoundary();
  const std::uint64_t tag = boundary ? lines.firstTag() : 0;
  lines.clearBoundaries();
  std::size_t written = 0;
  std::error_code error = rotateIfDue(line.size(), boundary ? &tag : nullptr);
  if (!error) {
    error = target.writeLine(line, written);
  }
  if (error) {
    // Lost unless part of it went out and the rest is kept.
    if (written == 0 || target.cutLeft() == 0) {
      lines.countDropped(1);
    }
    target.fail(error, "cannot write to");
  }
  throwRotateError();
}

void FileWriter::flush() {
  if (const std::error_code error = writeBuffered()) {
    target.fail(error, "cannot write to");
  }
  backgroundFailed = false;
  if (options.syncOnFlush) {
    if (const std::error_code error = target.sync()) {
      target.fail(error, "cannot sync");
    }
  }
  throwRotateError();
}

void FileWriter::reopen(FileTarget::Buffered buffered) {
  target.reopen(buffered, [this] { static_cast<void>(writeBuffered()); });
  if (const std::error_code writeError = writeBuffered()) {
    target.fail(writeError, "cannot write to");
  }
}

std::error_code FileWriter::writeBuffered() noexcept {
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

std::error_code FileWriter::writeNotice() noexcept {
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
  std::size_t written = 0;
  std::error_code error = rotateIfDue(size, nullptr);
  if (!error) {
    error = target.writeLine({line, size}, written);
  }
  if (written != 0) {
    lines.noticeWritten();  // the notice, or its start, is out
  }
  return error;
}

std::error_code FileWriter::writeNextLines() noexcept {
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

std::error_code FileWriter::rotateIfDue(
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

std::error_code FileWriter::rotate(std::uint64_t tag) noexcept {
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

std::error_code FileWriter::writeFromBuffer(std::size_t size) noexcept {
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

void FileWriter::throwRotateError() {
  if (rotateError) {
    target.fail(std::exchange(rotateError, {}), "cannot rotate");
  }
  if (deferred) {
    std::rethrow_exception(std::exchange(deferred, nullptr));
  }
}

}  // namespace tavik::sinks::detail
