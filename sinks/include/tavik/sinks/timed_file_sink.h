#ifndef TAVIK_SINKS_TIMED_FILE_SINK_H
#define TAVIK_SINKS_TIMED_FILE_SINK_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/file_options.h"
#include "tavik/sinks/flushable_sink.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::sinks {

namespace detail {
class FileWriter;
class BackgroundJobs;
class PeriodFiles;
}  // namespace detail

// How long a TimedFileSink's file covers.
enum class Period {
  Daily,   // from midnight to midnight
  Hourly,  // from one full hour to the next
};

struct TimedFileOptions {
  Period period = Period::Daily;
  // Periods of UTC; otherwise of the process's time zone, where a day may
  // have 23 or 25 hours (DST), and an hour that the clock goes through twice
  // is one period.
  bool utc = false;
  // Within a period, a new file starts before a line would take the file
  // past this size; 0: no limit.
  std::uint64_t maxFileBytes = 0;
  // Retention, each 0 for no limit: the most closed files kept, the oldest
  // a closed file may get (counted from the end of its period), and the
  // most bytes the closed files may take together (as they are on disk).
  unsigned maxFiles = 0;
  std::chrono::seconds maxAge{0};
  std::uint64_t maxTotalBytes = 0;
  // Compress each closed file to NAME.gz (gzip) on a background thread.
  bool compress = false;
  FileOptions file;
  // The time that decides the period of each write; empty (the default):
  // the record's own time, taken from the system clock when it was made.
  // Called under the sink's lock, from the writing thread or from the
  // background thread that writes buffered lines out.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A file sink that starts a new file for each day or hour. The file written
// is always `path`; at the first write in a later period it is closed and
// renamed to path.YYYY-MM-DD (or path.YYYY-MM-DDTHH), named for the period
// its lines belong to, and a new `path` is started. With maxFileBytes, the
// files a period fills are path.DATE.1, path.DATE.2, ..., and the last one
// of the period goes on counting. A line is never split across files, lines
// buffered through an outage still reach their own period's file, and
// buffering and write errors are as for FileSink. After each rotation,
// retention deletes the oldest of the sink's own closed files (path, a date,
// maybe .N, maybe .gz: nothing else) until every limit holds, and, with
// compress, the closed file is gzipped, both on a background thread of the
// sink; a failure there is thrown, once, by a later write or flush, as
// std::system_error naming the file, and a file that could not be
// compressed stays as it was. Thread-safe; the destructor writes out what
// is buffered and waits for the background work, and never throws.
class TAVIK_SINKS_EXPORT TimedFileSink final : public tavik::Sink {
 public:
  // Opens path for appending (creating the file, not its directories). An
  // existing file whose last write lies in an earlier period is rotated
  // first; closed files left uncompressed are compressed (with compress),
  // and existing closed files count toward retention. Throws
  // std::system_error naming the path when it cannot open or rotate it.
  explicit TimedFileSink(std::filesystem::path path,
                         TimedFileOptions options = {});
  ~TimedFileSink() override;
  TimedFileSink(const TimedFileSink&) = delete;
  TimedFileSink(TimedFileSink&&) = delete;
  TimedFileSink& operator=(const TimedFileSink&) = delete;
  TimedFileSink& operator=(TimedFileSink&&) = delete;

  // Hands everything buffered to the OS (and syncs, with syncOnFlush), then
  // waits for the compression and retention due so far.
  void flush() override;

  // Records dropped so far because the file took nothing for too long.
  [[nodiscard]] std::uint64_t droppedCount() const;

 protected:
  void consume(Records records) override;

 private:
  void enterPeriod(std::chrono::system_clock::time_point now);

  mutable std::mutex mutex;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::uint64_t maxBytes;
  std::unique_ptr<detail::BackgroundJobs> jobs;
  std::unique_ptr<detail::PeriodFiles> files;
  std::unique_ptr<detail::FileWriter> writer;
  // The period of the latest line, and when the next one starts.
  std::uint64_t label = 0;
  std::chrono::system_clock::time_point nextBoundary;
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_TIMED_FILE_SINK_H
