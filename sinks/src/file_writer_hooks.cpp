#include "file_writer_hooks.h"

#include <algorithm>
#include <exception>

#include "file_writer.h"

namespace tavik::sinks::detail {

void FileWriterHooks::prepareFork() noexcept {
  writer.lock.lock();
  static_cast<void>(writer.outlet.writeBuffered());
}

void FileWriterHooks::parentAfterFork() noexcept { writer.lock.unlock(); }

void FileWriterHooks::childAfterFork() noexcept {
  // The parent writes these out, or reports them; the child's copies would
  // only repeat them.
  writer.lines.clear();
  writer.target.forgetInChild();
  writer.flushArmed = false;
  writer.backgroundFailed = false;
  writer.deferred = nullptr;
  writer.lock.unlock();
}

void FileWriterHooks::crashFinish(const Record& record,
                                  const backend::CrashContext& crash) noexcept {
  if (!backend::lockBefore(writer.lock, crash)) {
    return;  // held for good, maybe by the very call that crashed
  }
  try {
    if (!writer.crashRecordSeen) {
      writer.commit(writer.render(record), record.level, true);
    }
  } catch (...) {
    // The file takes nothing; what it holds is written below if it can be.
  }
  static_cast<void>(writer.outlet.writeBuffered());
  if (crash.syncFiles) {
    writer.target.syncQuietly();
  }
  writer.lock.unlock();
}

void FileWriterHooks::exitFinish(const backend::CrashContext& limit) noexcept {
  // A sink that is never destroyed (a leaked logger's) still has its last
  // lines written out; one destroyed later writes them itself.
  if (!backend::lockBefore(writer.lock, limit)) {
    return;
  }
  static_cast<void>(writer.outlet.writeBuffered());
  writer.lock.unlock();
}

std::size_t FileWriterHooks::ownSinks(const common::ILogSink** out,
                                      std::size_t capacity) const noexcept {
  if (capacity == 0) {
    return 0;
  }
  out[0] = writer.ownerSink;
  return 1;
}

Flushable::Clock::time_point FileWriterHooks::flushDue(
    Clock::time_point now) noexcept {
  const std::lock_guard<std::mutex> guard(writer.lock);
  writer.flushArmed = false;
  serveReopen();
  writer.followPath(now);
  if (writer.lines.size() == 0 && writer.target.cutLeft() == 0 &&
      writer.lines.sinceNotice() == 0) {
    return Clock::time_point::max();
  }
  if (writer.outlet.writeBuffered()) {
    // The lines stay; the flusher tries again, and the next commit() writes
    // through so that its caller hears of the error.
    writer.backgroundFailed = true;
    writer.flushArmed = true;
    return now + std::max(writer.delay,
                          Clock::duration(std::chrono::milliseconds(1)));
  }
  return Clock::time_point::max();
}

void FileWriterHooks::woken() noexcept {
  if (writer.reopenFlag != nullptr &&
      writer.reopenFlag->load(std::memory_order_relaxed)) {
    const std::lock_guard<std::mutex> guard(writer.lock);
    serveReopen();
  }
}

void FileWriterHooks::serveReopen() noexcept {
  if (writer.reopenFlag == nullptr || !writer.reopenFlag->exchange(false)) {
    return;
  }
  try {
    writer.reopen(FileTarget::Buffered::ToFileAtPath);
  } catch (...) {
    writer.deferred = std::current_exception();
  }
}

}  // namespace tavik::sinks::detail
