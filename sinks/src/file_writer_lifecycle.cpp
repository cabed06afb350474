// FileWriter's part in fork(), a crash and the exit, and the flusher's calls:
// each takes the sink's lock itself, as the sink's own calls do not come.
#include "file_writer.h"

namespace tavik::sinks::detail {

void FileWriter::prepareFork() noexcept {
  lock.lock();
  static_cast<void>(writeBuffered());
}

void FileWriter::parentAfterFork() noexcept { lock.unlock(); }

void FileWriter::childAfterFork() noexcept {
  // The parent writes these out, or reports them; the child's copies would
  // only repeat them.
  lines.clear();
  target.forgetInChild();
  flushArmed = false;
  backgroundFailed = false;
  deferred = nullptr;
  lock.unlock();
}

void FileWriter::crashFinish(const Record& record,
                             const backend::CrashContext& crash) noexcept {
  if (!backend::lockBefore(lock, crash)) {
    return;  // held for good, maybe by the very call that crashed
  }
  try {
    if (!crashRecordSeen) {
      commit(render(record), record.level, true);
    }
  } catch (...) {
    // The file takes nothing; what it holds is written below if it can be.
  }
  static_cast<void>(writeBuffered());
  if (crash.syncFiles) {
    target.syncQuietly();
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

std::size_t FileWriter::ownSinks(const common::ILogSink** out,
                                 std::size_t capacity) const noexcept {
  if (capacity == 0) {
    return 0;
  }
  out[0] = ownerSink;
  return 1;
}

Flushable::Clock::time_point FileWriter::flushDue(
    Clock::time_point now) noexcept {
  const std::lock_guard<std::mutex> guard(lock);
  flushArmed = false;
  serveReopen();
  if (lines.size() == 0 && target.cutLeft() == 0 && lines.sinceNotice() == 0) {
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
    reopen(FileTarget::Buffered::ToFileAtPath);
  } catch (...) {
    deferred = std::current_exception();
  }
}

}  // namespace tavik::sinks::detail
