#include "tavik/sinks/timed_file_sink.h"

#include <utility>

namespace tavik {
namespace {

FileOptions byTime(TimedFileOptions options) {
  FileOptions file = std::move(options.file);
  file.rotation =
      FileRotation::byTime(options.period, options.utc, options.maxFileBytes);
  file.compress = options.compress;
  file.retention = {options.maxFiles, options.maxAge, options.maxTotalBytes};
  file.clock = std::move(options.clock);
  return file;
}

}  // namespace

TimedFileSink::TimedFileSink(std::filesystem::path path,
                             TimedFileOptions options)
    : FileSink(std::move(path), byTime(std::move(options))) {}

}  // namespace tavik
