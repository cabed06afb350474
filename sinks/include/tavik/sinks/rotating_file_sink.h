#ifndef TAVIK_SINKS_ROTATING_FILE_SINK_H
#define TAVIK_SINKS_ROTATING_FILE_SINK_H

#include <cstdint>
#include <filesystem>

#include "tavik/sinks/export.h"
#include "tavik/sinks/file_options.h"
#include "tavik/sinks/file_sink.h"

namespace tavik {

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

// A FileSink rotated by size, in one call: before a line would take the
// file past maxFileBytes, path.N is removed, path.(N-1) becomes path.N,
// ..., path becomes path.1 and a new path is started (N = maxBackups; with
// none, the file is emptied instead). A line longer than maxFileBytes gets
// a file of its own. A file is never moved away before every line meant
// for it is in it; when a rotation step fails (another process holds a
// backup open, say), the record is still written to the current file, then
// std::system_error names the file, and the next record tries again. With
// compress, each backup is gzipped to path.N.gz (and moves up as
// path.N.gz); with maxTotalBytes the oldest backups are deleted until the
// rest fit. One process should write a set of files.
class TAVIK_SINKS_EXPORT RotatingFileSink final : public FileSink {
 public:
  // The size and the count, in the order logrotate users know them.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  RotatingFileSink(std::filesystem::path path, std::uint64_t maxFileBytes,
                   unsigned maxBackups, FileOptions options = {});
  // The same with every option, compression and a total size among them.
  RotatingFileSink(std::filesystem::path path, RotatingFileOptions options);
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::RotatingFileOptions;
using tavik::RotatingFileSink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_ROTATING_FILE_SINK_H
