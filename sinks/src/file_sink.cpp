#include "tavik/sinks/file_sink.h"

#include <exception>
#include <mutex>
#include <utility>

#include "archive.h"
#include "file_writer.h"
#include "flusher.h"
#include "size_rotation.h"
#include "time_rotation.h"

namespace tavik {

// The sink's lock and its parts, in the order they go: the writer first
// (its last lines may close a file for the jobs), then the background jobs
// (which finish what is queued), then the rotation whose names they use.
struct FileSink::State {
  std::mutex mutex;
  std::unique_ptr<sinks::detail::Rotator> rotator;
  std::unique_ptr<sinks::detail::BackgroundJobs> jobs;
  std::unique_ptr<sinks::detail::FileWriter> writer;
  std::atomic<bool> reopenRequested{false};
};

FileSink::FileSink(std::filesystem::path path, const FileOptions& options)
    : state(std::make_unique<State>()) {
  const FileRotation& rotation = options.rotation;
  switch (rotation.kind) {
    case FileRotation::Kind::None:
      break;
    case FileRotation::Kind::BySize:
      if (options.compress || options.retention.maxTotalBytes != 0) {
        state->jobs = std::make_unique<sinks::detail::BackgroundJobs>();
      }
      state->rotator =
          sinks::detail::makeSizeRotation(path, options, state->jobs.get());
      break;
    case FileRotation::Kind::ByTime:
      state->jobs = std::make_unique<sinks::detail::BackgroundJobs>();
      state->rotator =
          sinks::detail::makeTimeRotation(path, options, *state->jobs);
      break;
  }
  state->writer = std::make_unique<sinks::detail::FileWriter>(
      std::move(path), options, state->mutex, this, rotation.maxFileBytes,
      state->rotator.get());
  state->writer->serveReopenRequests(state->reopenRequested);
}

FileSink::~FileSink() = default;

void FileSink::consume(Records records) {
  const std::lock_guard<std::mutex> lock(state->mutex);
  std::exception_ptr reopenFailure;
  if (state->reopenRequested.load(std::memory_order_relaxed) &&
      state->reopenRequested.exchange(false, std::memory_order_relaxed)) {
    try {
      state->writer->reopen(sinks::detail::FileTarget::Buffered::ToFileAtPath);
    } catch (const std::system_error&) {
      // The records still go to the file the sink has; the failure is
      // reported once it is safe.
      reopenFailure = std::current_exception();
    }
  }
  eachRecord(records, [&](const Record& record) {
    if (state->rotator) {
      state->rotator->beforeRecord(record, *state->writer);
    }
    state->writer->write(record);
  });
  if (state->jobs && state->jobs->failed()) {
    state->jobs->throwFailure();
  }
  if (reopenFailure) {
    std::rethrow_exception(reopenFailure);
  }
}

void FileSink::flush() {
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->writer->flush();
  }
  if (state->jobs) {
    state->jobs->waitIdle();
    state->jobs->throwFailure();
  }
}

void FileSink::reopen() {
  const std::lock_guard<std::mutex> lock(state->mutex);
  state->writer->reopen();
}

void FileSink::requestReopen() noexcept {
  state->reopenRequested.store(true, std::memory_order_relaxed);
  sinks::detail::Flusher::wakeAll();
}

std::uint64_t FileSink::droppedCount() const {
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->writer->droppedCount();
}

}  // namespace tavik
