#ifndef TAVIK_SINKS_ARCHIVE_H
#define TAVIK_SINKS_ARCHIVE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "tavik/backend/lifecycle.h"

namespace tavik::sinks::detail {

// `path` with `suffix` appended to its last part ("app.log" + ".gz").
std::filesystem::path withSuffix(const std::filesystem::path& path,
                                 std::string_view suffix);

// Compresses what is left to read of `source` into a gzip file at `target`
// (created, or emptied), and syncs it. On failure, `target` may hold part.
std::error_code gzipInto(platform::InputFile& source,
                         const std::filesystem::path& target) noexcept;

// Compresses `plain` into `plain`.gz with gzip: writes `plain`.gz.tmp,
// syncs it and renames it into place, then removes `plain`, so that a
// reader sees the plain file or the whole .gz, never part of one. A `plain`
// that no longer exists is no error (retention took it). On failure the
// temporary file is removed and `plain` stays; `failedPath` names the file
// the error is about.
std::error_code gzipFile(const std::filesystem::path& plain,
                         std::filesystem::path& failedPath) noexcept;

// A file sink's background work, compression and retention: jobs run one at
// a time, in the order posted, on one thread started with the first job.
// Jobs report failures through fail(); the sink's caller gets the first one
// not yet reported, once, from throwFailure(), as std::system_error naming
// the file (with a count of the others). `files` is the lock that jobs and
// the sink's rotation take around renaming and removing the sink's files.
// After fork() the child drops the jobs queued in the parent (whose thread
// does them) and starts a thread of its own at its next post(). The
// destructor runs every job still queued, then stops the thread; it never
// throws. Thread-safe.
class BackgroundJobs final : private backend::Participant {
 public:
  BackgroundJobs();
  ~BackgroundJobs() override;
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs(BackgroundJobs&&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(BackgroundJobs&&) = delete;

  // Queues a job; throws std::system_error (or std::bad_alloc) when it
  // cannot, and then the job is not run.
  void post(std::function<void()> job);

  // Returns once every job posted before the call has run.
  void waitIdle();

  // Called by a job: `doing` and the path make the message.
  void fail(std::error_code error, std::string_view doing,
            const std::filesystem::path& path) noexcept;

  // Whether a failure waits to be reported; one relaxed load.
  [[nodiscard]] bool failed() const noexcept {
    return failurePending.load(std::memory_order_relaxed);
  }

  // Throws the failure not yet reported, if any.
  void throwFailure();

  std::mutex files;

 private:
  void prepareFork() noexcept override;
  void parentAfterFork() noexcept override;
  void childAfterFork() noexcept override;
  void run() noexcept;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable progress;
  std::deque<std::function<void()>> queue;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  bool stopping = false;
  bool running = false;
  std::thread thread;
  std::error_code firstError;
  std::string firstWhat;
  std::uint64_t laterFailures = 0;
  std::atomic<bool> failurePending{false};
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_ARCHIVE_H
