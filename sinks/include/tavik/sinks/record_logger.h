#ifndef TAVIK_SINKS_RECORD_LOGGER_H
#define TAVIK_SINKS_RECORD_LOGGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/common/error_checking_mutex.h"
#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/common/logger.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::sinks {

namespace detail {
class LoggerForkLock;
}  // namespace detail

// A logger that hands whole records to its sinks: each record at or above
// the minimum level (Info at first) goes to every sink of an ordered list, in
// list order, under one lock held for the whole hand-out; null entries are
// skipped. An IRecordSink gets the record, with this logger's name and the
// fields of the calling thread's ScopedFields after the record's own; any
// other sink gets the level and the message. The level check, setLevel() and
// getLevel() take no lock and are safe from any thread; a sink's exception
// propagates with the lock released and later sinks missing that record; an
// accepted log() from inside one of this logger's own sinks throws
// std::system_error (resource_deadlock_would_occur) instead of hanging.
// Allocates nothing per record (beyond 32 fields with those of its scopes, a
// per-thread list grows once). Safe across fork(): the child never inherits
// the lock held by a thread it does not have.
class TAVIK_SINKS_EXPORT RecordLogger final : public common::ILogger {
 public:
  using SinkList = std::vector<std::shared_ptr<common::ILogSink>>;

  RecordLogger(std::string name, SinkList sinkList);
  ~RecordLogger() override;
  RecordLogger(const RecordLogger&) = delete;
  RecordLogger(RecordLogger&&) = delete;
  RecordLogger& operator=(const RecordLogger&) = delete;
  RecordLogger& operator=(RecordLogger&&) = delete;

  // Logs a record made by the caller. An empty logger name becomes this
  // logger's, a zero time the time now, and a zero thread id the calling
  // thread's.
  void log(const Record& record) {
    if (enabled(record.level)) {
      deliver(record);
    }
  }

  // Logs a record made now, on the calling thread, with no source or fields
  // but those of the thread's scopes.
  void log(common::LogLevel level, std::string_view message) override {
    if (enabled(level)) {
      Record record = recordNow(level, message);
      record.loggerName = loggerName;
      deliverComplete(record);
    }
  }

  void setLevel(common::LogLevel level) noexcept override {
    minLevel.store(level, std::memory_order_relaxed);
  }
  [[nodiscard]] common::LogLevel getLevel() const noexcept override {
    return minLevel.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool enabled(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           static_cast<std::int32_t>(minLevel.load(std::memory_order_relaxed));
  }

  [[nodiscard]] const std::string& name() const noexcept { return loggerName; }

 private:
  // Fills in what the record lacks, then deliverComplete().
  void deliver(const Record& given);
  // Adds the scopes' fields, if any, then hands the record out.
  void deliverComplete(const Record& record);
  void handOut(const Record& record);

  std::string loggerName;
  SinkList sinks;
  std::vector<IRecordSink*> recordSinks;  // per sink, or nullptr
  std::atomic<common::LogLevel> minLevel{common::LogLevel::Info};
  common::ErrorCheckingMutex mutex;
  // Holds `mutex` across fork(), so that a child can log.
  std::unique_ptr<detail::LoggerForkLock> forkLock;
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_RECORD_LOGGER_H
