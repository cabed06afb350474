#include "tavik/sinks/rotating_file_sink.h"

#include <utility>

namespace tavik {
namespace {

FileOptions bySize(FileOptions options, std::uint64_t maxFileBytes,
                   unsigned maxBackups) {
  options.rotation = FileRotation::bySize(maxFileBytes, maxBackups);
  return options;
}

FileOptions bySize(RotatingFileOptions options) {
  FileOptions file = std::move(options.file);
  file.rotation =
      FileRotation::bySize(options.maxFileBytes, options.maxBackups);
  file.compress = options.compress;
  file.retention.maxTotalBytes = options.maxTotalBytes;
  return file;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
RotatingFileSink::RotatingFileSink(std::filesystem::path path,
                                   std::uint64_t maxFileBytes,
                                   unsigned maxBackups, FileOptions options)
    : FileSink(std::move(path),
               bySize(std::move(options), maxFileBytes, maxBackups)) {}

RotatingFileSink::RotatingFileSink(std::filesystem::path path,
                                   RotatingFileOptions options)
    : FileSink(std::move(path), bySize(std::move(options))) {}

}  // namespace tavik
