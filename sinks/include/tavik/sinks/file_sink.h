#ifndef TAVIK_SINKS_FILE_SINK_H
#define TAVIK_SINKS_FILE_SINK_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/file_options.h"
#include "tavik/sinks/flushable_sink.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::sinks {

namespace detail {
class FileWriter;
}  // namespace detail

// Appends one line per record to a file, gathering lines in a buffer and
// handing only whole lines to the OS, so processes appending to the same file
// never tear each other's lines; where the OS can reserve the space first, a
// full disk refuses a write whole (see the README). A write or flush that
// meets an error (a full
// disk, an I/O error) throws std::system_error naming the path; the records
// stay buffered, up to FileOptions::bufferBytes, and go out exactly once, in
// order, with the next write that succeeds; past that bound the oldest are
// dropped and one line later says how many. Thread-safe; the destructor
// writes out what is buffered and never throws.
class TAVIK_SINKS_EXPORT FileSink final : public tavik::Sink {
 public:
  // Opens path for appending, creating the file (not its directories);
  // throws std::system_error naming the path when it cannot.
  explicit FileSink(std::filesystem::path path, FileOptions options = {});
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink(FileSink&&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  FileSink& operator=(FileSink&&) = delete;

  // Hands everything buffered to the OS (and syncs, with syncOnFlush).
  void flush() override;

  // Closes and opens the path again, for after a tool such as logrotate has
  // moved the file away; what is buffered goes to the old file first. When
  // the path cannot be opened, throws std::system_error naming it and keeps
  // writing to the file it had.
  void reopen();

  // Asks for a reopen soon: the background flusher reopens without waiting
  // for the next write (which reopens first itself if it comes sooner).
  // Unlike reopen(), what is buffered then goes to the file at the path:
  // when the old file has been moved away by then, a tool such as logrotate
  // may already be compressing it, and lines written to it would be lost.
  // Only sets an atomic flag and writes one byte to a pipe, so a signal
  // handler may call it. A failure is thrown, once, by a later write or
  // flush.
  void requestReopen() noexcept;

  // Records dropped so far because the file took nothing for too long.
  [[nodiscard]] std::uint64_t droppedCount() const;

 protected:
  // Writes the record's line in the layout of FileOptions::layout.
  void consume(Records records) override;

 private:
  static_assert(std::atomic<bool>::is_always_lock_free,
                "requestReopen must be async-signal-safe");

  mutable std::mutex mutex;
  std::unique_ptr<detail::FileWriter> writer;
  std::atomic<bool> reopenRequested{false};
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_FILE_SINK_H
