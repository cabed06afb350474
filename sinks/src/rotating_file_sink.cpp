#include "tavik/sinks/rotating_file_sink.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "file_writer.h"
#include "platform/file.h"

namespace tavik::sinks {
namespace {

// More would be a mistake, and naming them all would take a long time.
constexpr unsigned kMostBackups = 100000;

std::filesystem::path backupPath(const std::filesystem::path& path,
                                 unsigned n) {
  std::filesystem::path backup = path;
  backup += "." + std::to_string(n);
  return backup;
}

}  // namespace

// The size and the count are named in every call site's documentation, in
// the order logrotate users know them.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
RotatingFileSink::RotatingFileSink(std::filesystem::path path,
                                   std::uint64_t maxFileBytes,
                                   unsigned maxBackups, FileOptions options)
    // NOLINTEND(bugprone-easily-swappable-parameters)
    : maxBytes(maxFileBytes) {
  if (maxFileBytes == 0) {
    throw std::invalid_argument("RotatingFileSink: maxFileBytes must not be 0");
  }
  if (maxBackups > kMostBackups) {
    throw std::invalid_argument(
        "RotatingFileSink: maxBackups must be at most " +
        std::to_string(kMostBackups));
  }
  // Named once, so that rotating allocates nothing.
  for (unsigned n = 1; n <= maxBackups; ++n) {
    backupPaths.push_back(backupPath(path, n));
  }
  writer = std::make_unique<detail::FileWriter>(std::move(path), options);
}

RotatingFileSink::~RotatingFileSink() = default;

void RotatingFileSink::write(common::LogLevel level, std::string_view message) {
  const std::lock_guard<std::mutex> lock(mutex);
  const std::string_view line = writer->render(level, message);
  std::error_code rotateError;
  const std::uint64_t inFile = writer->fileBytes();
  if (inFile != 0 && inFile + line.size() > maxBytes) {
    rotateError = rotate();
  }
  writer->commit(line, level);
  if (rotateError) {
    writer->fail(rotateError, "cannot rotate");
  }
}

void RotatingFileSink::flush() {
  const std::lock_guard<std::mutex> lock(mutex);
  writer->flush();
}

std::error_code RotatingFileSink::rotate() noexcept {
  // Buffered lines belong to the file being closed; should the OS refuse
  // them, they stay buffered and open the next file instead.
  static_cast<void>(writer->close());
  if (backupPaths.empty()) {
    return writer->open(true);
  }
  // Each backup moves up one place, up to the first missing one; only when
  // there is none is the oldest removed. So a rotation that failed half way
  // and is tried again never removes a backup it should keep. The oldest go
  // first, so that no rename replaces a file still to be kept.
  std::error_code error;
  std::size_t gap = 0;
  while (gap < backupPaths.size() &&
         std::filesystem::exists(backupPaths[gap], error)) {
    ++gap;
  }
  if (!error && gap == backupPaths.size()) {
    --gap;
    std::filesystem::remove(backupPaths[gap], error);
  }
  for (std::size_t n = gap; !error && n >= 1; --n) {
    error = platform::renameReplacing(backupPaths[n - 1], backupPaths[n]);
  }
  // The file may have been moved away by someone else meanwhile.
  const std::filesystem::path& path = writer->path();
  if (!error && std::filesystem::exists(path, error)) {
    error = platform::renameReplacing(path, backupPaths.front());
  }
  // After a failed step the current file is opened again and kept.
  const std::error_code openError = writer->open(false);
  return error ? error : openError;
}

}  // namespace tavik::sinks
