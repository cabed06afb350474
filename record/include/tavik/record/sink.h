#ifndef TAVIK_RECORD_SINK_H
#define TAVIK_RECORD_SINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/record/export.h"
#include "tavik/record/record.h"

namespace tavik {

// A run of records handed over at once, in order; a view that lives only as
// long as the call that receives it.
class Records {
 public:
  constexpr Records() noexcept = default;
  constexpr Records(const Record* first, std::size_t count) noexcept
      : data_(first), size_(count) {}

  [[nodiscard]] constexpr const Record* begin() const noexcept { return data_; }
  [[nodiscard]] constexpr const Record* end() const noexcept {
    return data_ + size_;
  }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const Record& operator[](std::size_t i) const noexcept {
    return data_[i];
  }

 private:
  const Record* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where records go: the one interface every sink of the library implements.
// A sink takes records, one or a run of them at a time (the background
// thread hands over runs, so that a file is written once per run and a
// socket sends many records per system call), and can flush what it holds
// back. Records below the sink's level (setLevel; at first every level) are
// skipped. As a common::ILogSink it also takes a level and a message, which
// become a record made now on the calling thread, so any logger can use it.
//
// A sink implements consume(); one that takes only text may instead override
// write(level, message), which consume() calls by default for each record.
// Thread-safety is each sink's own (every sink of the library is safe to
// call from several threads); write() and flush() throw what the
// destination's failure is, typically std::system_error naming it. Held
// through std::shared_ptr; neither copyable nor movable.
class TAVIK_RECORD_EXPORT Sink : public common::ILogSink {
 public:
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink(Sink&&) = delete;
  Sink& operator=(const Sink&) = delete;
  Sink& operator=(Sink&&) = delete;

  // One record, unless it is below the sink's level.
  void write(const Record& record) {
    if (accepts(record.level)) {
      consume(Records(&record, 1));
    }
  }

  // Records in order, those below the sink's level left out.
  void write(Records records);

  // A record of this level and message, made now on the calling thread.
  void write(common::LogLevel level, std::string_view message) override;

  // Hands on whatever the sink holds back (a buffer, a queue, unanswered
  // frames); returns once everything written before has gone as far as the
  // sink can tell, or throws. Does nothing by default.
  virtual void flush();

  // The sink's minimum level: at first the lowest there is, so that every
  // record is taken. Safe from any thread at any time.
  void setLevel(common::LogLevel level) noexcept {
    minimum.store(level, std::memory_order_relaxed);
  }
  [[nodiscard]] common::LogLevel level() const noexcept {
    return minimum.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool accepts(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           static_cast<std::int32_t>(minimum.load(std::memory_order_relaxed));
  }

  // Runs `write` for each record in order: one that throws does not keep
  // the others from going out, so that a run loses no more than lone
  // records would. On the thread that delivers runs, each failure goes to
  // its collector (detail::runFailures()); elsewhere the first is rethrown
  // after the last record. For sinks' consume(), and loops like it.
  template <typename Write>
  static void eachRecord(Records records, Write&& write);

 protected:
  Sink() = default;

  // Takes records that passed the level, in order. By default each goes to
  // write(level, message), for a sink that only takes text; a sink that
  // does not override one of the two must not be written to.
  virtual void consume(Records records);

 private:
  // eachRecord() for a run, or on the thread that delivers runs.
  template <typename Write>
  static void eachRecordOfRun(Records records, Write& write);

  std::atomic<common::LogLevel> minimum{
      static_cast<common::LogLevel>(std::numeric_limits<std::int32_t>::min())};
};

namespace detail {
// What keeps the failures of the records of a run, on the thread that
// delivers runs (the background thread): every failure counts, and one
// record's does not stop the others.
class RunFailures {
 public:
  virtual void recordFailure(std::exception_ptr failure) noexcept = 0;

 protected:
  RunFailures() = default;
  ~RunFailures() = default;
  RunFailures(const RunFailures&) = default;
  RunFailures(RunFailures&&) = default;
  RunFailures& operator=(const RunFailures&) = default;
  RunFailures& operator=(RunFailures&&) = default;
};

// The calling thread's collector of failures, while it delivers a run; null
// otherwise.
TAVIK_RECORD_EXPORT RunFailures*& runFailures() noexcept;

// The record that a sink's loop is writing on this thread (or nullptr): set
// around each record by the loops that hand records on one at a time while
// a run is delivered (runFailures() is set), so that a crash inside a sink
// on the background thread can tell which records of a run are still to be
// delivered.
TAVIK_RECORD_EXPORT const Record*& recordBeingWritten() noexcept;
}  // namespace detail

template <typename Write>
void Sink::eachRecord(Records records, Write&& write) {
  // A lone record on a caller's own thread: its failure is simply the
  // call's, and nothing there reads which record is being written. Kept
  // apart from the loops so that this path stays a few instructions long.
  if (records.size() == 1 && detail::runFailures() == nullptr) {
    write(records[0]);
    return;
  }
  eachRecordOfRun(records, write);
}

template <typename Write>
void Sink::eachRecordOfRun(Records records, Write& write) {
  detail::RunFailures* const collector = detail::runFailures();
  if (collector == nullptr) {
    std::exception_ptr first;
    for (const Record& record : records) {
      try {
        write(record);
      } catch (...) {
        if (first == nullptr) {
          first = std::current_exception();
        }
      }
    }
    if (first != nullptr) {
      std::rethrow_exception(first);
    }
    return;
  }
  const Record*& writing = detail::recordBeingWritten();
  for (const Record& record : records) {
    try {
      writing = &record;
      write(record);
    } catch (...) {
      collector->recordFailure(std::current_exception());
    }
  }
  writing = nullptr;
}

}  // namespace tavik

#endif  // TAVIK_RECORD_SINK_H
