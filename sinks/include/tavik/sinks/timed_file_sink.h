#ifndef TAVIK_SINKS_TIMED_FILE_SINK_H
#define TAVIK_SINKS_TIMED_FILE_SINK_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "tavik/sinks/export.h"
#include "tavik/sinks/file_options.h"
#include "tavik/sinks/file_sink.h"

namespace tavik {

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

// A FileSink rotated by time, in one call: the file written is always
// `path`; at the first write in a later period it is closed and renamed to
// path.YYYY-MM-DD (or path.YYYY-MM-DDTHH), named for the period its lines
// belong to, and a new `path` is started. With maxFileBytes, the files a
// period fills are path.DATE.1, path.DATE.2, ..., and the last one of the
// period goes on counting. Lines buffered through an outage still reach
// their own period's file. After each rotation, retention deletes the
// oldest of the sink's own closed files (path, a real date, maybe .N, maybe
// .gz: nothing else) until every limit holds, and, with compress, the
// closed file is gzipped.
class TAVIK_SINKS_EXPORT TimedFileSink final : public FileSink {
 public:
  explicit TimedFileSink(std::filesystem::path path,
                         TimedFileOptions options = {});
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::TimedFileOptions;
using tavik::TimedFileSink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_TIMED_FILE_SINK_H
