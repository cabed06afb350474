#ifndef TAVIK_SINKS_FILE_SINK_H
#define TAVIK_SINKS_FILE_SINK_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tavik/common/log_level.h"
#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/file_options.h"

namespace tavik {

// Appends one line per record to a file, gathering lines in a buffer and
// handing only whole lines to the OS, so processes appending to the same
// file never tear each other's lines; where the OS can reserve the space
// first, a full disk refuses a write whole (see docs/sinks.md). A write or
// flush that meets an error (a full disk, an I/O error) throws
// std::system_error naming the path; the records stay buffered, up to
// FileOptions::bufferBytes, and go out exactly once, in order, with the
// next write that succeeds; past that bound the oldest are dropped and one
// line later says how many.
//
// With FileOptions::rotation, the file is closed and a new one started by
// size (path.1 ... path.N, as logrotate names them) or by time (path.DATE,
// named for the period its lines belong to), a line never split across
// files; closed files are compressed (compress) and kept (retention) on a
// background thread of the sink, whose failure is thrown, once, by a later
// write or flush, naming the file. Every file sink can reopen() its path
// (after logrotate moved the file). Thread-safe; the destructor writes out
// what is buffered, waits for the background work, and never throws.
class TAVIK_SINKS_EXPORT FileSink : public tavik::Sink {
 public:
  // Opens path for appending, creating the file (not its directories); with
  // a rotation by time, a file last written in an earlier period is rotated
  // first, and closed files left uncompressed by an earlier run are
  // compressed. Throws std::system_error naming the path when it cannot,
  // and std::invalid_argument for a rotation by size of 0 bytes or more
  // than 100000 backups.
  explicit FileSink(std::filesystem::path path,
                    const FileOptions& options = {});
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink(FileSink&&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  FileSink& operator=(FileSink&&) = delete;

  // Hands everything buffered to the OS (and syncs, with syncOnFlush), then
  // waits for the compression and retention due so far.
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
  // Writes each record's line in the layout of FileOptions::layout.
  void consume(Records records) override;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::FileSink;
using tavik::Record;
using tavik::recordNow;
using tavik::SourceLocation;
using IFlushableSink = tavik::Sink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_FILE_SINK_H
