#ifndef TAVIK_LOGGER_LOGGER_H
#define TAVIK_LOGGER_LOGGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/backend/overflow.h"
#include "tavik/backend/producer.h"
#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/common/logger.h"
#include "tavik/logger/export.h"
#include "tavik/record/record.h"

namespace tavik {

// So that a program using tavik::Logger can write tavik::LogLevel::Debug.
using common::LogLevel;

namespace backend {
class QueueTarget;
}  // namespace backend

namespace detail {
class LoggerSinks;
class Backtrace;
}  // namespace detail

struct LoggerOptions {
  // Hand the records to the sinks on the process's one background thread:
  // a call copies the record (or, through the front-end, its arguments)
  // into its thread's queue and returns.
  bool async = false;
  // With async: the most a thread's queue may grow to (queues are shared by
  // every asynchronous logger and AsyncSink, and grow to the most any of
  // them asks for), and what a call does when it is full.
  std::size_t queueBytes = std::size_t{1} << 20U;
  Overflow overflow = Overflow::Block;
  // With async: a thread's queue starts small and grows as the thread
  // queues faster than the background thread reads, allocating as it does.
  // With this, a thread's first call to the logger allocates its queue whole
  // (as large as queues may be then), and the queue never grows or shrinks
  // after, so that no later call allocates. For callers whose latency
  // counts; it costs that memory for every thread that logs.
  bool preallocateQueue = false;
};

// A named logger that hands whole records to its sinks: the level, the
// message, the time of the call, its source, the thread, the logger's name
// and typed fields, with those of the calling thread's ScopedFields after
// the record's own. A tavik::Sink gets the record, any other sink the level
// and the message. Records below the minimum level (Info at first) are
// dropped by one relaxed load and compare; setLevel() and getLevel() never
// lock.
//
// Synchronous (the default), each record goes to every sink of the list in
// order, under one lock held for the whole hand-out; a sink's exception
// propagates with the lock released, and later sinks miss that record; an
// accepted log() from inside one of its own sinks throws std::system_error
// (resource_deadlock_would_occur). Asynchronous (LoggerOptions::async), a
// call copies the record into its thread's queue; the background thread
// hands the records to the sinks in runs, in the order of the calls across
// threads; a sink's exception is rethrown once, as it was thrown, from the
// next call or flush() on a caller's thread (failureCount() counts them
// all), and other sinks still get the records. Either way it is
// thread-safe and safe across fork(), and allocates nothing per record
// once warm. Neither copyable nor movable.
class TAVIK_LOGGER_EXPORT Logger : public common::ILogger {
 public:
  using SinkList = std::vector<std::shared_ptr<common::ILogSink>>;

  // What a logger of the registry (tavik::logger()) tells the registry, so
  // that a change goes down to the loggers below it that have nothing of
  // their own. Calls come with no lock of the logger held.
  class Tree {
   public:
    virtual void levelSet(Logger& logger, common::LogLevel level) noexcept = 0;
    virtual void sinksSet(Logger& logger) = 0;

   protected:
    Tree() = default;
    ~Tree() = default;
    Tree(const Tree&) = default;
    Tree(Tree&&) = default;
    Tree& operator=(const Tree&) = default;
    Tree& operator=(Tree&&) = default;
  };

  explicit Logger(std::string name, SinkList sinks = {},
                  LoggerOptions options = {});
  // Asynchronous: delivers everything queued and flushes the sinks first;
  // a failure not yet reported goes to standard error. Never throws; must
  // not run inside one of its own sinks. Releases the sinks first to last.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger(Logger&&) = delete;
  Logger& operator=(const Logger&) = delete;
  Logger& operator=(Logger&&) = delete;

  // A record of this message, made now on the calling thread.
  void log(common::LogLevel level, std::string_view message) override {
    if (wants(level)) {
      logText(level, message);
    }
  }

  // A record made by the caller. An empty logger name becomes this
  // logger's, a zero time the time of the call, a zero thread id the
  // calling thread's.
  void log(const Record& record) {
    if (wants(record.level)) {
      logRecord(record);
    }
  }

  // The minimum level. A logger of the registry passes it down to the
  // loggers below it that have no level of their own.
  void setLevel(common::LogLevel level) noexcept override;
  [[nodiscard]] common::LogLevel getLevel() const noexcept final {
    return minLevel.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool enabled(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           static_cast<std::int32_t>(minLevel.load(std::memory_order_relaxed));
  }
  // Whether a call at this level has anything to do: it is enabled, or it
  // goes to the backtrace. One relaxed load and compare.
  [[nodiscard]] bool wants(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           floor.load(std::memory_order_relaxed);
  }

  // Backtraces: the last `records` calls below the level are kept, copied
  // but not formatted, and written out, oldest first and each with the
  // field backtrace=true, before the first record at or above `trigger`;
  // then the ring starts again. A later call changes the size and trigger
  // (and empties the ring); 0 records turns it off. Thread-safe.
  void enableBacktrace(std::size_t records,
                       common::LogLevel trigger = common::LogLevel::Error);
  // Writes out what the backtrace holds now, as a trigger would. Does
  // nothing while another thread writes the backtrace out.
  void dumpBacktrace();
  // Whether a record at this level writes the backtrace out first.
  [[nodiscard]] bool triggersBacktrace(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           triggerLevel.load(std::memory_order_relaxed);
  }
  // For the front-end: room in the backtrace for a call of the entry type
  // `type` (see tavik/backend/producer.h), `bytes` long, held until
  // keepEnd(); nullptr when there is no backtrace.
  char* keepBegin(std::size_t bytes, backend::TypeWord type);
  static void keepEnd() noexcept;

  // Replaces the sinks, and whether they are served on the background
  // thread, while the logger is in use from any thread: a record goes to
  // the sinks in force when it was logged, every record once (an
  // asynchronous record that was queued before still reaches the sinks it
  // was queued for), each thread's in its order. The queue's size and
  // overflow are those of the first asynchronous options. A logger of the
  // registry passes its sinks down to the loggers below it that have none
  // of their own.
  void setSinks(SinkList sinks, LoggerOptions options = {});

  [[nodiscard]] const std::string& name() const noexcept { return loggerName; }
  [[nodiscard]] bool async() const noexcept {
    return target.load(std::memory_order_relaxed) != nullptr;
  }

  // Returns once every record logged before the call has reached the sinks
  // and every sink has been flushed; rethrows a failure not yet reported.
  void flush();

  // Asynchronous: records dropped because a thread's queue was full, and
  // every exception a sink has thrown (reported or not).
  [[nodiscard]] std::uint64_t droppedCount() const noexcept;
  [[nodiscard]] std::uint64_t failureCount() const noexcept;

  // An asynchronous logger's destination in the queues, for the front-end,
  // which queues calls itself (see tavik/backend/producer.h); nullptr when
  // synchronous.
  [[nodiscard]] backend::QueueTarget* destination() const noexcept {
    return target.load(std::memory_order_acquire);
  }

  // After a queued call: rethrows a failure not yet reported, starts a
  // background thread that fork() left missing.
  void attend();

  // For the registry: joins its tree (see Tree); the level and the sinks in
  // force, set without telling the tree.
  void joinTree(Tree* tree) noexcept { registry = tree; }
  void applyLevel(common::LogLevel level) noexcept;
  void applySinks(SinkList sinks, LoggerOptions options);
  // The sinks and options in force now.
  [[nodiscard]] SinkList sinks() const;
  [[nodiscard]] LoggerOptions options() const;

 private:
  void logText(common::LogLevel level, std::string_view message);
  void logRecord(const Record& given);
  // With the fields of the calling thread's ScopedFields after its own.
  void deliver(const Record& given);
  // With the scopes' fields: delivered, or kept in the backtrace.
  void deliverComplete(const Record& record, bool keep = false);
  void keepRecord(const Record& record);

  std::string loggerName;
  std::atomic<common::LogLevel> minLevel{common::LogLevel::Info};
  // The lowest level a call has anything to do at, and the level that
  // writes the backtrace out (the highest value when there is none).
  std::atomic<std::int32_t> floor{
      static_cast<std::int32_t>(common::LogLevel::Info)};
  std::atomic<std::int32_t> triggerLevel{
      std::numeric_limits<std::int32_t>::max()};
  // The ring in use, and every one made (freed with the logger, as a call
  // may still be writing into one replaced).
  std::atomic<detail::Backtrace*> backtrace{nullptr};
  std::vector<std::unique_ptr<detail::Backtrace>> backtraces;
  Tree* registry = nullptr;
  // The asynchronous destination in force (the route), or none; the
  // front-end reads it at every call, so it lives here, set by `sinksInForce`.
  std::atomic<backend::QueueTarget*> target{nullptr};
  std::unique_ptr<detail::LoggerSinks> sinksInForce;
};

}  // namespace tavik

#endif  // TAVIK_LOGGER_LOGGER_H
