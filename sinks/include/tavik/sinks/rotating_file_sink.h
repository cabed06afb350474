#ifndef TAVIK_SINKS_ROTATING_FILE_SINK_H
#define TAVIK_SINKS_ROTATING_FILE_SINK_H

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
class BackupRotator;
class BackgroundJobs;
}  // namespace detail

struct RotatingFileOptions {
  // A new file starts before a line would take the file past this size.
  std::uint64_t maxFileBytes = std::uint64_t{10} << 20U;
  // path.1 ... path.N are kept; with none, the file is emptied instead.
  unsigned maxBackups = 5;
  // Compress each backup to path.N.gz (gzip) on a background thread.
  bool compress = false;
  // The most bytes the backups may take together, as they are on disk; the
  // oldest go first. 0: no limit.
  std::uint64_t maxTotalBytes = 0;
  FileOptions file;
};

// A file sink that keeps its file under a size: before a line would take the
// file past maxFileBytes, path.N is removed, path.(N-1) becomes path.N, ...,
// path becomes path.1 and a new path is started (N = maxBackups; with none,
// the file is emptied instead). A line is never split across files; a line
// longer than maxFileBytes gets a file of its own. Buffering and write errors
// are as for FileSink; lines kept through an outage still fill files no
// larger than maxFileBytes once they go out. A file is never moved away
// before every line meant for it is in it. When a rotation step fails
// (another process holds a backup open, say), the record is still written to
// the current file, then std::system_error names the file, and the next
// record tries again. With compress, each backup is gzipped to path.N.gz on
// a background thread of the sink (and moves up as path.N.gz), and with
// maxTotalBytes the oldest backups are deleted until the rest fit; a
// failure there is thrown, once, by a later write or flush, naming the
// file, and a backup that could not be compressed stays as it was.
// Thread-safe; one process should write a set of files.
class TAVIK_SINKS_EXPORT RotatingFileSink final : public tavik::Sink {
 public:
  // Opens path for appending; its present size counts. Throws
  // std::invalid_argument for a zero maxFileBytes or more than 100000
  // backups, and std::system_error naming the path when it cannot be opened.
  RotatingFileSink(std::filesystem::path path, std::uint64_t maxFileBytes,
                   unsigned maxBackups, FileOptions options = {});
  // The same with every option, compression and a total size among them.
  // Backups left uncompressed by an earlier run are compressed.
  RotatingFileSink(std::filesystem::path path, RotatingFileOptions options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink(RotatingFileSink&&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(RotatingFileSink&&) = delete;

  // Hands everything buffered to the OS, then waits for the compression
  // due so far.
  void flush() override;

  // Records dropped so far because the file took nothing for too long.
  [[nodiscard]] std::uint64_t droppedCount() const;

 protected:
  void consume(Records records) override;

 private:
  mutable std::mutex mutex;
  // Declared in this order so that the jobs finish before the rotator,
  // whose names they use, goes, and the writer goes first.
  std::unique_ptr<detail::BackupRotator> backups;
  std::unique_ptr<detail::BackgroundJobs> jobs;
  std::unique_ptr<detail::FileWriter> writer;
  std::uint64_t maxBytes;
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_ROTATING_FILE_SINK_H
