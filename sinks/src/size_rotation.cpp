#include "size_rotation.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

namespace detail {

// Moves path to path.1, path.1 to path.2, and so on, keeping maxBackups; with
// none, has the file emptied instead. Backup names are made once, so that
// rotating allocates nothing. With compression, each backup is plain or
// .gz (or both for a moment), the two move together, and the background
// jobs compress the plain ones: `waiting` and `busy` name them by their
// place, which rotations move up under the jobs' `files` lock, so that a
// compression always finishes under the backup's current name.
class BackupRotator final : public Rotator {
 public:
  BackupRotator(const std::filesystem::path& path, unsigned maxBackups,
                bool compressBackups = false, std::uint64_t maxTotal = 0)
      : filePath(path),
        droppedPath(withSuffix(path, ".dropped.tmp")),
        compress(compressBackups),
        maxTotalBytes(maxTotal) {
    for (unsigned n = 1; n <= maxBackups; ++n) {
      backupPaths.push_back(backupPath(path, n));
      if (compress) {
        gzPaths.push_back(withSuffix(backupPaths.back(), ".gz"));
      }
    }
  }

  // With compression or a total size: the jobs that do that work.
  void useJobs(BackgroundJobs& background) {
    jobs = &background;
    if (!compress) {
      return;
    }
    const std::lock_guard<std::mutex> guard(jobs->files);
    for (std::size_t n = backupPaths.size(); n-- > 0;) {
      std::error_code error;
      if (std::filesystem::exists(backupPaths[n], error)) {
        waiting.push_back(n);  // left by an earlier run
        postCompression();
      }
    }
  }

  std::error_code rotate(std::uint64_t /*tag*/,
                         bool& truncate) noexcept override {
    if (backupPaths.empty()) {
      truncate = true;
      return {};
    }
    std::unique_lock<std::mutex> guard;
    if (jobs != nullptr) {
      guard = std::unique_lock<std::mutex>(jobs->files);
    }
    // Each backup moves up one place, up to the first missing one; only when
    // there is none is the oldest removed. So a rotation that failed half way
    // and is tried again never removes a backup it should keep. The oldest go
    // first, so that no rename replaces a file still to be kept.
    std::error_code error;
    std::size_t gap = 0;
    while (gap < backupPaths.size() && present(gap, error)) {
      ++gap;
    }
    if (!error && gap == backupPaths.size()) {
      --gap;
      error = removeBackup(gap);
    }
    for (std::size_t n = gap; !error && n >= 1; --n) {
      error = moveBackup(n - 1, n);
    }
    // The file may have been moved away by someone else meanwhile.
    if (!error && std::filesystem::exists(filePath, error)) {
      error = platform::renameReplacing(filePath, backupPaths.front());
      if (!error && compress) {
        try {
          waiting.push_back(0);
        } catch (const std::bad_alloc&) {
          return std::make_error_code(std::errc::not_enough_memory);
        }
        postCompression();
      }
    }
    if (!error && maxTotalBytes != 0 && !compress) {
      keepWithinTotal();
    }
    return error;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kCancelled = kNone - 1;

  bool present(std::size_t n, std::error_code& error) const noexcept {
    return std::filesystem::exists(backupPaths[n], error) ||
           (!error && compress && std::filesystem::exists(gzPaths[n], error));
  }

  std::error_code removeBackup(std::size_t n) noexcept {
    std::error_code error;
    if (compress && busy == n) {
      // Being read by the compressor, which removes it when it is done: on
      // Windows a file still open keeps its name until then, and the backup
      // below could not move up onto it.
      error = platform::renameReplacing(backupPaths[n], droppedPath);
    } else {
      std::filesystem::remove(backupPaths[n], error);
    }
    if (!error && compress) {
      std::filesystem::remove(gzPaths[n], error);
      forget(n);
    }
    return error;
  }

  std::error_code moveBackup(std::size_t from, std::size_t to) noexcept {
    if (!compress) {
      return platform::renameReplacing(backupPaths[from], backupPaths[to]);
    }
    std::error_code error;
    for (const auto* names : {&backupPaths, &gzPaths}) {
      if (!error && std::filesystem::exists((*names)[from], error)) {
        error = platform::renameReplacing((*names)[from], (*names)[to]);
      }
    }
    if (!error) {
      std::replace(waiting.begin(), waiting.end(), from, to);
      if (busy == from) {
        busy = to;
      }
    }
    return error;
  }

  // The backup is gone: no compression for it, and one under way is thrown
  // away.
  void forget(std::size_t n) noexcept {
    waiting.erase(std::remove(waiting.begin(), waiting.end(), n),
                  waiting.end());
    if (busy == n) {
      busy = kCancelled;
    }
  }

  // Removes the oldest backups until those left take at most maxTotalBytes;
  // those waiting to be compressed count once they are. Under `files`.
  void keepWithinTotal() noexcept {
    std::uint64_t total = 0;
    std::size_t count = 0;
    for (std::error_code error;
         count < backupPaths.size() && present(count, error); ++count) {
      total += pending(count) ? 0 : bytesOf(count);
    }
    for (std::size_t n = count; n-- > 0 && total > maxTotalBytes;) {
      if (pending(n)) {
        continue;
      }
      const std::uint64_t bytes = bytesOf(n);
      if (const std::error_code error = removeBackup(n)) {
        jobs->fail(error, "cannot remove the old log file", backupPaths[n]);
        return;
      }
      total -= bytes;
    }
  }

  [[nodiscard]] bool pending(std::size_t n) const noexcept {
    return busy == n ||
           std::find(waiting.begin(), waiting.end(), n) != waiting.end();
  }

  [[nodiscard]] std::uint64_t bytesOf(std::size_t n) const noexcept {
    std::uint64_t bytes = 0;
    std::error_code error;
    const std::uintmax_t plain =
        std::filesystem::file_size(backupPaths[n], error);
    bytes += error ? 0 : plain;
    if (compress) {
      const std::uintmax_t packed =
          std::filesystem::file_size(gzPaths[n], error);
      bytes += error ? 0 : packed;
    }
    return bytes;
  }

  void postCompression() noexcept {
    try {
      jobs->post([this] { compressOldest(); });
    } catch (const std::exception&) {
      jobs->fail(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          "cannot start the background work for", filePath);
    }
  }

  // On the jobs' thread: compresses the oldest backup still plain, reading
  // it without the lock, and renames the result under the lock to the
  // backup's place then.
  void compressOldest() {
    std::unique_lock<std::mutex> guard(jobs->files);
    if (waiting.empty()) {
      return;
    }
    const auto oldest = std::max_element(waiting.begin(), waiting.end());
    const std::size_t n = *oldest;
    waiting.erase(oldest);
    std::error_code error;
    platform::InputFile source =
        platform::InputFile::open(backupPaths[n], error);
    if (error == std::errc::no_such_file_or_directory) {
      return;
    }
    if (error) {
      jobs->fail(error, "cannot compress", backupPaths[n]);
      return;
    }
    busy = n;
    guard.unlock();
    const std::filesystem::path temp = withSuffix(filePath, ".gz.tmp");
    error = gzipInto(source, temp);
    source.close();
    guard.lock();
    const std::size_t place = std::exchange(busy, kNone);
    if (!error && place != kCancelled) {
      error = platform::renameReplacing(temp, gzPaths[place]);
      if (!error) {
        std::filesystem::remove(backupPaths[place], error);
      }
    }
    if (error || place == kCancelled) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      std::filesystem::remove(droppedPath, ignored);
    }
    if (error) {
      jobs->fail(error, "cannot compress",
                 place == kCancelled ? backupPaths[n] : backupPaths[place]);
    }
    if (maxTotalBytes != 0) {
      keepWithinTotal();
    }
  }

  std::filesystem::path filePath;
  // Where the oldest backup goes when it is dropped while being compressed.
  std::filesystem::path droppedPath;
  std::vector<std::filesystem::path> backupPaths;  // path.1, path.2, ...
  std::vector<std::filesystem::path> gzPaths;      // path.1.gz, ...
  bool compress;
  std::uint64_t maxTotalBytes;
  BackgroundJobs* jobs = nullptr;
  // Places (0 for path.1) of plain backups to compress, and of the one
  // being compressed; guarded by jobs->files.
  std::vector<std::size_t> waiting;
  std::size_t busy = kNone;
};

std::unique_ptr<Rotator> makeSizeRotation(const std::filesystem::path& path,
                                          const FileOptions& options,
                                          BackgroundJobs* jobs) {
  const FileRotation& rotation = options.rotation;
  if (rotation.maxFileBytes == 0) {
    throw std::invalid_argument(
        "file sink: a rotation by size needs maxFileBytes above 0");
  }
  if (rotation.maxBackups > kMostBackups) {
    throw std::invalid_argument("file sink: maxBackups must be at most " +
                                std::to_string(kMostBackups));
  }
  const bool compress = options.compress && rotation.maxBackups != 0;
  auto rotator = std::make_unique<BackupRotator>(
      path, rotation.maxBackups, compress, options.retention.maxTotalBytes);
  if (jobs != nullptr) {
    rotator->useJobs(*jobs);
  }
  return rotator;
}

}  // namespace detail
}  // namespace tavik::sinks
