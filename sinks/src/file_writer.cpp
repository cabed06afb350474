#include "file_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace tavik::sinks::detail {

using common::LogLevel;

FileWriter::FileWriter(std::filesystem::path path, FileOptions fileOptions,
                       std::mutex& sinkLock, const common::ILogSink* owner,
                       std::uint64_t maxFileBytes, Rotator* rotatorHook)
    : filePath(std::move(path)),
      options(std::move(fileOptions)),
      lock(sinkLock),
      ownerSink(owner),
      maxBytes(rotatorHook != nullptr ? maxFileBytes : 0),
      rotator(rotatorHook),
      formatter(options.layout, options.timestamps),
      buffer(std::make_unique<char[]>(  // NOLINT(modernize-avoid-c-arrays)
          options.bufferBytes)),
      // Capped at a century, so that a deadline cannot overflow.
      delay(std::clamp<std::chrono::milliseconds>(
          options.maxDelay, std::chrono::milliseconds(0),
          std::chrono::hours(24 * 366 * 100))) {
  if (const std::error_code error = open(false)) {
    fail(error, "cannot open");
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
  const std::uint64_t pending = used + carryLeft();
  const std::uint64_t dropped = droppedSinceNotice;
  const std::error_code error = writeBuffered();
  file.close();
  if (error) {
    // Nothing can be thrown from here, and these records would otherwise
    // vanish without a word.
    std::fprintf(stderr,
                 "tavik: %llu bytes of log lines (and %llu records dropped "
                 "before them) could not be written to \"%s\": %s\n",
                 static_cast<unsigned long long>(pending),
                 static_cast<unsigned long long>(dropped),
                 platform::displayPath(filePath).c_str(),
                 error.message().c_str());
  }
}

void FileWriter::fail(std::error_code error, std::string_view doing) const {
  std::string what(doing);
  what += " \"";
  what += platform::displayPath(filePath);
  what += '"';
  throw std::system_error(error, what);
}

std::error_code FileWriter::open(bool truncate) noexcept {
  if (file.isOpen()) {
    return {};
  }
  std::error_code error;
  platform::AppendFile opened =
      platform::AppendFile::open(filePath, truncate, error);
  if (error) {
    return error;
  }
  const std::uint64_t size = opened.size(error);
  if (error) {
    return error;
  }
  file = std::move(opened);
  bytesInFile = size;
  return {};
}

std::string_view FileWriter::render(const Record& record) {
  crashRecordSeen = crashRecordSeen || backend::isCrashRecord(record);
  const std::size_t room = formatter.maxSize(record);
  if (room > options.bufferBytes - used && room <= options.bufferBytes) {
    // Make room to render in place. Should the OS refuse the lines, they
    // stay, and the write that needs them gone reports it.
    static_cast<void>(writeBuffered());
  }
  char* out = nullptr;
  if (room <= options.bufferBytes - used) {
    out = buffer.get() + used;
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
  char* const start = buffer.get();
  if (line.size() > options.bufferBytes - used) {
    if (!commitOverflowing(line)) {
      return;
    }
  } else if (line.data() != start + used) {
    std::memmove(start + used, line.data(), line.size());
    used += line.size();
  } else {
    used += line.size();
  }
  if (writeOut || static_cast<std::int32_t>(level) >=
                      static_cast<std::int32_t>(options.flushLevel)) {
    if (const std::error_code error = writeBuffered()) {
      fail(error, "cannot write to");
    }
    backgroundFailed = false;
  }
  throwRotateError();
}

bool FileWriter::commitOverflowing(std::string_view line) {
  // The line does not fit after what is buffered: hand that to the OS
  // first, and keep the line where it is until then.
  char* const start = buffer.get();
  const std::size_t capacity = options.bufferBytes;
  if (line.data() >= start && line.data() < start + capacity) {
    scratch.assign(line);
    line = scratch;
  }
  const std::error_code error = writeBuffered();
  if (error) {
    // The file takes nothing now. A line that no buffer can hold is the
    // only one lost; otherwise the oldest lines make room for it.
    if (line.size() > capacity) {
      countDropped(1);
    } else {
      dropOldestUntilFree(line.size());
      std::memcpy(start + used, line.data(), line.size());
      used += line.size();
    }
    fail(error, "cannot write to");
  }
  if (line.size() > capacity) {
    writeAlone(line);
    return false;
  }
  std::memcpy(start + used, line.data(), line.size());
  used += line.size();
  return true;
}

void FileWriter::writeAlone(std::string_view line) {
  // Too long for any buffer: on its own, straight to the OS, after the
  // rotation that a boundary or the size limit asks for.
  const bool boundary = !boundaries.empty();
  const std::uint64_t tag = boundary ? boundaries.front().tag : 0;
  boundaries.clear();
  std::size_t written = 0;
  std::error_code error = rotateIfDue(line.size(), boundary ? &tag : nullptr);
  if (!error) {
    error = writeLine(line, written);
  }
  if (error) {
    if (written == 0) {
      countDropped(1);
    }
    fail(error, "cannot write to");
  }
  throwRotateError();
}

void FileWriter::markBoundary(std::uint64_t tag) {
  if (!boundaries.empty() && boundaries.back().offset == used) {
    boundaries.back().tag = tag;  // no line lies between the two
    return;
  }
  boundaries.push_back({used, tag});
}

void FileWriter::flush() {
  if (const std::error_code error = writeBuffered()) {
    fail(error, "cannot write to");
  }
  backgroundFailed = false;
  if (options.syncOnFlush) {
    if (const std::error_code error = file.sync()) {
      fail(error, "cannot sync");
    }
  }
  throwRotateError();
}

void FileWriter::reopen(Buffered buffered) {
  std::error_code error;
  platform::AppendFile opened =
      platform::AppendFile::open(filePath, false, error);
  std::uint64_t size = 0;
  if (!error) {
    size = opened.size(error);
  }
  if (error) {
    fail(error, "cannot reopen");
  }
  // What is buffered belongs to the old file when it still takes it;
  // otherwise it goes to the new one. A line the old file holds only part of
  // goes to the new one whole. An old file that has lost its name (a
  // compressor took it) can never be read again: the lines go to the new.
  const bool toOld = buffered == Buffered::ToOldFile ? !file.removed()
                                                     : file.sameFileAs(opened);
  if (toOld) {
    static_cast<void>(writeBuffered());
  }
  carryDone = 0;
  file = std::move(opened);
  bytesInFile = size;
  if (const std::error_code writeError = writeBuffered()) {
    fail(writeError, "cannot write to");
  }
}

std::error_code FileWriter::writeBuffered() noexcept {
  rotationFailed = false;
  std::error_code error = open(false);
  if (!error) {
    error = writeCarry();
  }
  if (!error) {
    error = writeNotice();
  }
  while (!error && used != 0) {
    error = writeNextLines();
  }
  return error;
}

std::error_code FileWriter::writeCarry() noexcept {
  // The rest of a line the OS took only part of goes first, so that the
  // file's lines stay whole.
  if (carryLeft() == 0) {
    return {};
  }
  std::size_t written = 0;
  const std::error_code error =
      file.write(carry.data() + carryDone, carryLeft(), written);
  bytesInFile += written;
  carryDone += written;
  if (!error) {
    carry.clear();
    carryDone = 0;
  }
  return error;
}

std::error_code FileWriter::writeNotice() noexcept {
  // The notice goes before the lines kept, since the lines dropped were
  // older than they are.
  if (droppedSinceNotice == 0) {
    return {};
  }
  std::array<char, 64> text{};
  const int length = std::snprintf(
      text.data(), text.size(), "%llu log %s dropped after write errors",
      static_cast<unsigned long long>(droppedSinceNotice),
      droppedSinceNotice == 1 ? "record" : "records");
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
    error = writeLine({line, size}, written);
  }
  if (written != 0) {
    droppedSinceNotice = 0;  // the notice, or its start, is out
  }
  return error;
}

std::error_code FileWriter::writeNextLines() noexcept {
  if (!boundaries.empty() && boundaries.front().offset == 0) {
    const std::uint64_t tag = boundaries.front().tag;
    boundaries.erase(boundaries.begin());
    return rotateIfDue(0, &tag);
  }
  // Up to the next boundary, and as many whole lines as the size limit
  // leaves room for.
  std::size_t chunk = boundaries.empty() ? used : boundaries.front().offset;
  if (maxBytes != 0 && !rotationFailed) {
    const std::uint64_t room =
        bytesInFile < maxBytes ? maxBytes - bytesInFile : 0;
    if (chunk > room) {
      std::size_t fits = wholeLinesWithin(static_cast<std::size_t>(room));
      if (fits == 0 && bytesInFile != 0) {
        return rotate(Rotator::kSizeLimit);
      }
      if (fits == 0) {
        fits = lineEnd(0);  // a line over the limit has a file of its own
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
  if (bytesInFile == 0) {
    if (boundaryTag != nullptr) {
      rotator->adopt(*boundaryTag);
    }
    return {};
  }
  if (boundaryTag != nullptr) {
    return rotate(*boundaryTag);
  }
  if (maxBytes != 0 && !rotationFailed && bytesInFile + size > maxBytes) {
    return rotate(Rotator::kSizeLimit);
  }
  return {};
}

std::error_code FileWriter::rotate(std::uint64_t tag) noexcept {
  file.close();
  bytesInFile = 0;
  bool truncate = false;
  if (const std::error_code error = rotator->rotate(tag, truncate)) {
    // The file stays where it is and takes the lines meant for the next one,
    // so that none waits; the next write-out tries again.
    rotateError = error;
    rotationFailed = true;
    truncate = false;
  }
  return open(truncate);
}

std::error_code FileWriter::writeFromBuffer(std::size_t size) noexcept {
  std::size_t written = 0;
  const std::error_code error = file.write(buffer.get(), size, written);
  bytesInFile += written;
  if (written != 0 && written < size && buffer[written - 1] != '\n') {
    // Cut inside a line: the whole line moves out of the buffer, to be
    // finished before anything else.
    const std::string_view before(buffer.get(), written);
    const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0
    const std::size_t end = lineEnd(lineStart);
    keepCut({buffer.get() + lineStart, end - lineStart}, written - lineStart);
    written = end;
  }
  removeFromBuffer(written);
  return error;
}

std::error_code FileWriter::writeLine(std::string_view line,
                                      std::size_t& written) noexcept {
  const std::error_code error = file.write(line.data(), line.size(), written);
  bytesInFile += written;
  if (error && written != 0) {
    keepCut(line, written);
  }
  return error;
}

void FileWriter::keepCut(std::string_view line, std::size_t written) noexcept {
  try {
    carry.assign(line);
    carryDone = written;
  } catch (const std::bad_alloc&) {
    countDropped(1);
  }
}

std::size_t FileWriter::lineEnd(std::size_t from) const noexcept {
  const void* newline = std::memchr(buffer.get() + from, '\n', used - from);
  return newline == nullptr
             ? used
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        buffer.get()) +
                   1;
}

std::size_t FileWriter::wholeLinesWithin(std::size_t room) const noexcept {
  if (room == 0) {
    return 0;
  }
  const std::string_view start(buffer.get(), std::min(room, used));
  return start.rfind('\n') + 1;  // npos + 1 == 0: not even one line
}

void FileWriter::removeFromBuffer(std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
  char* const start = buffer.get();
  std::memmove(start, start + size, used - size);
  used -= size;
  for (Boundary& boundary : boundaries) {
    boundary.offset = boundary.offset > size ? boundary.offset - size : 0;
  }
}

void FileWriter::countDropped(std::uint64_t records) noexcept {
  droppedSinceNotice += records;
  droppedTotal += records;
}

void FileWriter::dropOldestUntilFree(std::size_t bytes) noexcept {
  std::size_t cut = 0;
  while (options.bufferBytes - (used - cut) < bytes && cut < used) {
    cut = lineEnd(cut);
    countDropped(1);
  }
  removeFromBuffer(cut);
}

void FileWriter::throwRotateError() {
  if (rotateError) {
    fail(std::exchange(rotateError, {}), "cannot rotate");
  }
  if (deferred) {
    std::rethrow_exception(std::exchange(deferred, nullptr));
  }
}

Flushable::Clock::time_point FileWriter::flushDue(
    Clock::time_point now) noexcept {
  const std::lock_guard<std::mutex> guard(lock);
  flushArmed = false;
  serveReopen();
  if (used == 0 && carryLeft() == 0 && droppedSinceNotice == 0) {
    return Clock::time_point::max();
  }
  if (writeBuffered()) {
    // The lines stay; the flusher tries again, and the next commit() writes
    // through so that its caller hears of the error.
    backgroundFailed = true;
    flushArmed = true;
    return now + std::max(delay, Clock::duration(std::chrono::milliseconds(1)));
  }
  return Clock::time_point::max();
}

void FileWriter::woken() noexcept {
  if (reopenFlag != nullptr && reopenFlag->load(std::memory_order_relaxed)) {
    const std::lock_guard<std::mutex> guard(lock);
    serveReopen();
  }
}

void FileWriter::serveReopen() noexcept {
  if (reopenFlag == nullptr || !reopenFlag->exchange(false)) {
    return;
  }
  try {
    reopen(Buffered::ToFileAtPath);
  } catch (...) {
    deferred = std::current_exception();
  }
}

void FileWriter::crashFinish(const Record& record,
                             const backend::CrashContext& crash) noexcept {
  if (!backend::lockBefore(lock, crash)) {
    return;  // held for good, maybe by the very call that crashed
  }
  try {
    if (!crashRecordSeen) {
      commit(render(record), record.level);
    }
  } catch (...) {
    // The file takes nothing; what it holds is written below if it can be.
  }
  static_cast<void>(writeBuffered());
  if (crash.syncFiles) {
    file.syncQuietly();
  }
  lock.unlock();
}

void FileWriter::exitFinish(const backend::CrashContext& limit) noexcept {
  // A sink that is never destroyed (a leaked logger's) still has its last
  // lines written out; one destroyed later writes them itself.
  if (!backend::lockBefore(lock, limit)) {
    return;
  }
  static_cast<void>(writeBuffered());
  lock.unlock();
}

void FileWriter::prepareFork() noexcept {
  lock.lock();
  static_cast<void>(writeBuffered());
}

void FileWriter::parentAfterFork() noexcept { lock.unlock(); }

void FileWriter::childAfterFork() noexcept {
  // The parent writes these out, or reports them; the child's copies would
  // only repeat them.
  used = 0;
  carry.clear();
  carryDone = 0;
  boundaries.clear();
  droppedSinceNotice = 0;
  flushArmed = false;
  backgroundFailed = false;
  deferred = nullptr;
  // The descriptor is shared with the parent, and with it the lock that
  // keeps appenders apart; the child opens the file anew when it writes.
  file.close();
  lock.unlock();
}

}  // namespace tavik::sinks::detail
