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
      formatter(options.layout, options.timestamps),
      target(std::move(path)),
      lines(options.bufferBytes),
      outlet(target, lines, formatter, maxFileBytes, rotatorHook),
      // Capped at a century, so that a deadline cannot overflow.
      delay(std::clamp<std::chrono::milliseconds>(
          options.maxDelay, std::chrono::milliseconds(0),
          std::chrono::hours(24 * 366 * 100))),
      pathCheck(std::clamp<std::chrono::milliseconds>(
          options.pathCheck, std::chrono::milliseconds(0),
          std::chrono::hours(24 * 366 * 100))) {
  if (const std::error_code error = target.open(false)) {
    target.fail(error, "cannot open");
  }
  Flusher::enroll(hooks);
  try {
    backend::enroll(hooks, backend::Participant::Stage::File);
  } catch (...) {
    Flusher::withdraw(hooks);
    throw;
  }
}

FileWriter::~FileWriter() {
  Flusher::withdraw(hooks);
  backend::withdraw(hooks);
  const std::uint64_t pending = lines.size() + target.cutLeft();
  const std::uint64_t dropped = lines.sinceNotice();
  const std::error_code error = outlet.writeBuffered();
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
  const std::uint64_t inFile = outlet.fileBytes();
  const std::uint64_t limit = outlet.limit();
  commit(line, record.level,
         limit != 0 && inFile != 0 && inFile + line.size() > limit);
}

std::string_view FileWriter::render(const Record& record) {
  crashRecordSeen = crashRecordSeen || backend::isCrashRecord(record);
  const std::size_t room = formatter.maxSize(record);
  if (room > lines.free() && room <= lines.capacity()) {
    // Make room to render in place. Should the OS refuse the lines, they
    // stay, and the write that needs them gone reports it.
    static_cast<void>(outlet.writeBuffered());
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
  const bool through = delay == Flushable::Clock::duration::zero();
  if (through || backgroundFailed) {
    writeOut = true;
  }
  if (!flushArmed &&
      (!through || pathCheck != Flushable::Clock::duration::zero())) {
    // The deadline is taken before the line is kept, so it covers it. Lines
    // written through have the flusher check the path in time instead.
    Flusher::schedule(hooks,
                      Flushable::Clock::now() + (through ? pathCheck : delay));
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
    if (const std::error_code error = outlet.writeBuffered()) {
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
  const std::error_code error = outlet.writeBuffered();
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
  std::error_code error =
      outlet.rotateIfDue(line.size(), boundary ? &tag : nullptr);
  if (!error) {
    error = target.open(false);
  }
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
  followPath({});
  if (const std::error_code error = outlet.writeBuffered()) {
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
  target.reopen(buffered,
                [this] { static_cast<void>(outlet.writeBuffered()); });
  if (const std::error_code writeError = outlet.writeBuffered()) {
    target.fail(writeError, "cannot write to");
  }
}

void FileWriter::followPath(Flushable::Clock::time_point now) noexcept {
  if (pathCheck == Flushable::Clock::duration::zero() ||
      (now != Flushable::Clock::time_point() && now < nextPathCheck)) {
    return;
  }
  if (now != Flushable::Clock::time_point()) {
    nextPathCheck = now + pathCheck;
  }
  if (target.pathNamesFile()) {
    return;
  }
  try {
    // The old file is gone or has another name by now: what is buffered
    // belongs at the path.
    target.reopen(FileTarget::Buffered::ToFileAtPath, [] {});
  } catch (...) {
    // Nothing at the path can be opened (its folder is gone). A file moved
    // elsewhere still takes the lines, readable there; a removed one would
    // swallow them, so it is closed: the lines stay buffered, and each
    // write-out tries the path and reports why it cannot.
    if (target.fileRemoved()) {
      target.close();
    }
  }
}

void FileWriter::throwRotateError() {
  if (const std::error_code error = outlet.takeRotateError()) {
    target.fail(error, "cannot rotate");
  }
  if (deferred) {
    std::rethrow_exception(std::exchange(deferred, nullptr));
  }
}

}  // namespace tavik::sinks::detail
