#include "tavik/sinks/file_sink.h"

#include <exception>
#include <utility>

#include "file_writer.h"
#include "flusher.h"

namespace tavik::sinks {

FileSink::FileSink(std::filesystem::path path, FileOptions options)
    : writer(std::make_unique<detail::FileWriter>(
          std::move(path), std::move(options), mutex, this)) {
  writer->serveReopenRequests(reopenRequested);
}

FileSink::~FileSink() = default;

void FileSink::consume(Records records) {
  const std::lock_guard<std::mutex> lock(mutex);
  std::exception_ptr reopenFailure;
  if (reopenRequested.load(std::memory_order_relaxed) &&
      reopenRequested.exchange(false, std::memory_order_relaxed)) {
    try {
      writer->reopen(detail::FileWriter::Buffered::ToFileAtPath);
    } catch (const std::system_error&) {
      // The records still go to the file the sink has; the failure is
      // reported once it is safe.
      reopenFailure = std::current_exception();
    }
  }
  eachRecord(records, [&](const Record& record) {
    writer->commit(writer->render(record), record.level);
  });
  if (reopenFailure) {
    std::rethrow_exception(reopenFailure);
  }
}

void FileSink::flush() {
  const std::lock_guard<std::mutex> lock(mutex);
  writer->flush();
}

void FileSink::reopen() {
  const std::lock_guard<std::mutex> lock(mutex);
  writer->reopen();
}

void FileSink::requestReopen() noexcept {
  reopenRequested.store(true, std::memory_order_relaxed);
  detail::Flusher::wakeAll();
}

std::uint64_t FileSink::droppedCount() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return writer->droppedCount();
}

}  // namespace tavik::sinks
