#ifndef TAVIK_SINKS_FILE_WRITER_H
#define TAVIK_SINKS_FILE_WRITER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "flusher.h"
#include "platform/file.h"
#include "tavik/backend/lifecycle.h"
#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/record/record.h"
#include "tavik/sinks/file_options.h"

namespace tavik::sinks::detail {

// Moves a file sink's full file out of the way so that a new one can start.
class Rotator {
 public:
  virtual ~Rotator() = default;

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

// The buffered line writer behind the file sinks. Lines are rendered,
// gathered in one buffer and handed to the OS as whole lines only, each
// write whole or not at all where the OS can reserve the space first. When
// the OS refuses them (a full disk, an I/O error), they stay buffered and go
// out, exactly once and in order, with the next write that succeeds; when
// the buffer cannot hold more, the oldest lines are dropped, counted, and
// announced by one line once writing works again. With a size limit and a
// Rotator, a file is closed and moved away before a line would take it past
// the limit, and at each boundary marked between lines, so that lines
// written after an outage still fill files no larger than the limit. Errors
// are thrown as std::system_error naming the path. Lines wait in the buffer
// at most FileOptions::maxDelay: the process's flusher thread writes them
// out then, under `sinkLock`, and serves reopen requests; when it cannot
// write, the next commit() writes through, so that the caller hears of it.
// Not thread-safe: the sink holds `sinkLock` around every call; around a
// fork() the writer takes that lock itself and writes out what it holds
// first, and the child forgets what the parent will write.
class FileWriter final : private backend::Participant, private Flushable {
 public:
  // Opens the path for appending; throws std::system_error naming it.
  // `owner` is the sink the writer is part of.
  FileWriter(std::filesystem::path path, FileOptions fileOptions,
             std::mutex& sinkLock, const common::ILogSink* owner,
             std::uint64_t maxFileBytes = 0, Rotator* rotatorHook = nullptr);
  // Writes out what is buffered; what cannot be written is reported on
  // standard error, the only place left.
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter(FileWriter&&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  FileWriter& operator=(FileWriter&&) = delete;

  // Renders a record's line where commit() will take it from, without
  // keeping it yet; valid until the next call of any member.
  std::string_view render(const Record& record);

  // Keeps a line from render(), and writes everything out when the level
  // asks for it, or when writeOut is set. Throws when a write fails; the
  // line is kept all the same, unless it is longer than the buffer. Throws
  // "cannot rotate" when a rotation failed, after the line went to the file
  // that could not be moved.
  void commit(std::string_view line, common::LogLevel level,
              bool writeOut = false);

  // The next line committed starts a new file, after a rotation with this
  // tag (unless the current file is empty).
  void markBoundary(std::uint64_t tag);

  // Writes out everything buffered, and syncs when the options say so.
  void flush();

  // Has the flusher serve the reopen requests this flag stands for: it
  // calls reopen() soon after the flag is set and Flusher::wakeAll() is
  // called. A failure is thrown by the next commit() or flush(), once.
  void serveReopenRequests(std::atomic<bool>& flag) noexcept {
    reopenFlag = &flag;
  }

  // Where reopen() puts the lines still buffered.
  enum class Buffered {
    // To the old file first, if it can, unless it was removed.
    ToOldFile,
    // To the file now at the path, unless it is the same file: by the time
    // a reopen asked for from a signal handler is served, a tool such as
    // logrotate may be compressing the old file.
    ToFileAtPath,
  };

  // Opens the path anew and moves to it, with what is buffered as `buffered`
  // says. When the path cannot be opened, throws and keeps the old file.
  void reopen(Buffered buffered = Buffered::ToOldFile);

  // Bytes in the current file, counting those still buffered for it.
  [[nodiscard]] std::uint64_t fileBytes() const noexcept {
    return bytesInFile + carryLeft() + used;
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept {
    return filePath;
  }
  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return droppedTotal;
  }

  // Throws std::system_error for an error met with the path.
  [[noreturn]] void fail(std::error_code error, std::string_view doing) const;

 private:
  // A place in the buffer where a new file starts.
  struct Boundary {
    std::size_t offset;
    std::uint64_t tag;
  };

  void prepareFork() noexcept override;
  void parentAfterFork() noexcept override;
  void childAfterFork() noexcept override;
  void crashFinish(const Record& record,
                   const backend::CrashContext& crash) noexcept override;
  void exitFinish(const backend::CrashContext& limit) noexcept override;
  std::size_t ownSinks(const common::ILogSink** out,
                       std::size_t capacity) const noexcept override {
    if (capacity == 0) {
      return 0;
    }
    out[0] = ownerSink;
    return 1;
  }

  Clock::time_point flushDue(Clock::time_point now) noexcept override;
  void woken() noexcept override;
  // Reopens if a reopen was asked for; under `lock`.
  void serveReopen() noexcept;

  std::error_code open(bool truncate) noexcept;
  // commit() for a line that does not fit after what is buffered. Returns
  // whether the line is now buffered (rather than written on its own).
  bool commitOverflowing(std::string_view line);
  void writeAlone(std::string_view line);
  std::error_code writeBuffered() noexcept;
  std::error_code writeCarry() noexcept;
  std::error_code writeNotice() noexcept;
  // Writes the lines up to the next boundary or size limit, or rotates.
  std::error_code writeNextLines() noexcept;
  // Before a line of `size` bytes goes out: rotates when a boundary is due
  // (with `boundaryTag`) or the line would take the file past the limit.
  // Returns the error of opening the new file, if any.
  std::error_code rotateIfDue(std::size_t size,
                              const std::uint64_t* boundaryTag) noexcept;
  std::error_code rotate(std::uint64_t tag) noexcept;
  // Writes the first `size` bytes of the buffer and removes what went out.
  std::error_code writeFromBuffer(std::size_t size) noexcept;
  // Writes a line that is not in the buffer; keeps its rest in `carry` when
  // the OS takes only part. `written` counts what went out.
  std::error_code writeLine(std::string_view line,
                            std::size_t& written) noexcept;
  // Keeps the line that the OS cut at `written` bytes, so that its rest goes
  // out before anything else.
  void keepCut(std::string_view line, std::size_t written) noexcept;
  [[nodiscard]] std::size_t carryLeft() const noexcept {
    return carry.size() - carryDone;
  }
  // The offset just past the buffered line that starts at `from`.
  [[nodiscard]] std::size_t lineEnd(std::size_t from) const noexcept;
  // The longest run of whole lines at the start of the buffer that fits in
  // `room` bytes (0 when the first line does not).
  [[nodiscard]] std::size_t wholeLinesWithin(std::size_t room) const noexcept;
  void removeFromBuffer(std::size_t size) noexcept;
  void countDropped(std::uint64_t records) noexcept;
  void dropOldestUntilFree(std::size_t bytes) noexcept;
  void throwRotateError();

  std::filesystem::path filePath;
  FileOptions options;
  std::mutex& lock;
  const common::ILogSink* ownerSink;
  std::uint64_t maxBytes;
  Rotator* rotator;
  RecordFormatter formatter;
  platform::AppendFile file;
  std::unique_ptr<char[]> buffer;  // NOLINT(modernize-avoid-c-arrays)
  std::size_t used = 0;
  std::uint64_t bytesInFile = 0;
  std::uint64_t droppedSinceNotice = 0;
  std::uint64_t droppedTotal = 0;
  // Boundaries in the buffer, in order; at most one per buffered line.
  std::vector<Boundary> boundaries;
  // Lines that would not fit in the buffer's free space are rendered here.
  std::string scratch;
  // The drop notice, when a long pattern makes it too long for the stack.
  std::string noticeLine;
  // A line the OS took only part of: its first carryDone bytes are in the
  // file, and the rest goes out before anything else. Should the file move
  // away before that, the new file gets the whole line.
  std::string carry;
  std::size_t carryDone = 0;
  // The latest rotation failed; reported once, by the write that saw it.
  std::error_code rotateError;
  // A rotation failed during this write-out: the rest goes to the same file.
  bool rotationFailed = false;
  // The record of a crash has been rendered here already.
  bool crashRecordSeen = false;
  // FileOptions::maxDelay, within bounds; zero writes every line through.
  Clock::duration delay;
  // The flusher has a deadline for the lines buffered now.
  bool flushArmed = false;
  // The flusher could not write: the next commit() writes through.
  bool backgroundFailed = false;
  // Set by the sink to ask the flusher for a reopen; may be null.
  std::atomic<bool>* reopenFlag = nullptr;
  // A reopen the flusher tried and that failed, to be thrown by the caller.
  std::exception_ptr deferred;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_FILE_WRITER_H
