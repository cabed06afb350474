#ifndef TAVIK_SINKS_FILE_WRITER_H
#define TAVIK_SINKS_FILE_WRITER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "file_target.h"
#include "file_writer_hooks.h"
#include "flusher.h"
#include "line_buffer.h"
#include "line_outlet.h"
#include "tavik/backend/lifecycle.h"
#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/record/record.h"
#include "tavik/sinks/file_options.h"

namespace tavik::sinks::detail {

class FileWriter;

// A file sink's rotation policy: moves the full file out of the way so that
// a new one can start, and says where the boundaries between files fall.
class Rotator {
 public:
  virtual ~Rotator() = default;

  // Before each record: a policy by time marks the boundary of a new period
  // in the writer. Called under the sink's lock.
  virtual void beforeRecord(const Record& /*record*/, FileWriter& /*writer*/) {}

  // Called with the file closed, once every byte that belongs to it has been
  // written. `tag` is the one given to FileWriter::markBoundary, or
  // kSizeLimit. Returns an error when the file could not be moved, and then
  // the writer goes on writing to it; sets `truncate` when the path is to be
  // emptied rather than created anew.
  virtual std::error_code rotate(std::uint64_t tag,
                                 bool& truncate) noexcept = 0;

  // A boundary with this tag met an empty file: nothing is moved, and the
  // lines that follow in the file are the tag's.
  virtual void adopt(std::uint64_t /*tag*/) noexcept {}

  // The tag of a rotation that the size limit asks for.
  static constexpr std::uint64_t kSizeLimit = ~std::uint64_t{0};

 protected:
  Rotator() = default;
  Rotator(const Rotator&) = default;
  Rotator(Rotator&&) = default;
  Rotator& operator=(const Rotator&) = default;
  Rotator& operator=(Rotator&&) = default;
};

// The buffered line writer behind a file sink: renders records as lines
// into a LineBuffer, which a LineOutlet hands to a FileTarget as whole lines
// only.
// When the OS refuses them (a full disk, an I/O error), they stay buffered
// and go out, exactly once and in order, with the next write that
// succeeds; when the buffer cannot hold more, the oldest lines are dropped,
// counted, and announced by one line once writing works again. With a size
// limit and a Rotator, a file is closed and moved away before a line would
// take it past the limit, and at each boundary marked between lines, so
// that lines written after an outage still fill files no larger than the
// limit. Errors are thrown as std::system_error naming the path. Lines wait
// in the buffer at most FileOptions::maxDelay: the process's flusher
// thread writes them out then, under `sinkLock`, and serves reopen
// requests; when it cannot write, the next commit() writes through, so that
// the caller hears of it. Not thread-safe: the sink holds `sinkLock` around
// every call; around fork(), a crash and the exit it takes part through
// FileWriterHooks.
class FileWriter final {
 public:
  // Opens the path for appending; throws std::system_error naming it.
  // `owner` is the sink the writer is part of.
  FileWriter(std::filesystem::path path, FileOptions fileOptions,
             std::mutex& sinkLock, const common::ILogSink* owner,
             std::uint64_t maxFileBytes = 0, Rotator* rotatorHook = nullptr);
  // Writes out what is buffered; what cannot be written is reported on
  // standard error, the only place left.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter(FileWriter&&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  FileWriter& operator=(FileWriter&&) = delete;

  // Renders a record's line and keeps it; writes everything out when the
  // record's level asks for it, or when the line would take the file past
  // the size limit (which rotates it). Throws when a write fails; the line
  // is kept all the same, unless it is longer than the buffer. Throws
  // "cannot rotate" when a rotation failed, after the line went to the file
  // that could not be moved.
  void write(const Record& record);

  // The next line committed starts a new file, after a rotation with this
  // tag (unless the current file is empty).
  void markBoundary(std::uint64_t tag) { lines.markBoundary(tag); }

  // Writes out everything buffered, and syncs when the options say so.
  void flush();

  // Has the flusher serve the reopen requests this flag stands for: it
  // calls reopen() soon after the flag is set and Flusher::wakeAll() is
  // called. A failure is thrown by the next write() or flush(), once.
  void serveReopenRequests(std::atomic<bool>& flag) noexcept {
    reopenFlag = &flag;
  }

  // Opens the path anew and moves to it, with what is buffered going to the
  // old file first (ToOldFile, unless it was removed) or to the file now at
  // the path (ToFileAtPath: by the time a reopen asked for from a signal
  // handler is served, logrotate may be compressing the old file). When
  // the path cannot be opened, throws and keeps the old file.
  void reopen(FileTarget::Buffered buffered = FileTarget::Buffered::ToOldFile);

  // When FileOptions::pathCheck is due at `now` (always, with `now` empty),
  // checks that the path still names the file written; when it does not,
  // moves to the file now at the path with what is buffered, or, when the
  // path cannot be opened and the old file was removed, closes it, so that
  // the lines stay buffered and the next write-out opens the path or
  // reports why not.
  void followPath(Flushable::Clock::time_point now) noexcept;

  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return lines.dropped();
  }

 private:
  friend class FileWriterHooks;

  // Renders a record's line where commit() will take it from.
  std::string_view render(const Record& record);
  void commit(std::string_view line, common::LogLevel level, bool writeOut);
  // commit() for a line that does not fit after what is buffered. Returns
  // whether the line is now buffered (rather than written on its own).
  bool commitOverflowing(std::string_view line);
  void writeAlone(std::string_view line);
  void throwRotateError();

  FileOptions options;
  std::mutex& lock;
  const common::ILogSink* ownerSink;
  RecordFormatter formatter;
  FileTarget target;
  LineBuffer lines;
  LineOutlet outlet;
  // Lines that would not fit in the buffer's free space are rendered here.
  std::string scratch;
  // The record of a crash has been rendered here already.
  bool crashRecordSeen = false;
  // FileOptions::maxDelay, within bounds; zero writes every line through.
  Flushable::Clock::duration delay;
  // FileOptions::pathCheck, within bounds; zero for no check.
  Flushable::Clock::duration pathCheck;
  Flushable::Clock::time_point nextPathCheck;
  // The flusher has a deadline for the lines buffered now.
  bool flushArmed = false;
  // The flusher could not write: the next commit() writes through.
  bool backgroundFailed = false;
  // Set by the sink to ask the flusher for a reopen; may be null.
  std::atomic<bool>* reopenFlag = nullptr;
  // A reopen the flusher tried and that failed, to be thrown by the caller.
  std::exception_ptr deferred;
  FileWriterHooks hooks{*this};
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_FILE_WRITER_H
