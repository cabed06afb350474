#ifndef TAVIK_SINKS_ASYNC_SINK_H
#define TAVIK_SINKS_ASYNC_SINK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tavik/backend/overflow.h"
#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"

namespace tavik {

struct AsyncOptions {
  // The most a calling thread's queue may grow to: the bound on the records
  // that thread has queued, each of which takes its texts (message, logger
  // name, file, function, field keys and text values) plus 96 to 103
  // bytes, and 16 more per field. Queues are shared by every AsyncSink and
  // asynchronous logger of the process, and grow to the most any of them
  // asks for; at least AsyncSink::kMinCapacityBytes (4 KiB).
  std::size_t capacityBytes = std::size_t{1} << 20U;
  Overflow overflow = Overflow::Block;
};

// Takes records off the caller's path: each write() copies the whole record
// into the calling thread's queue, and the process's one background thread
// hands the records to the inner sink (whose ownership it shares) in runs,
// in the order in which the write() calls began (each thread's in its own
// order), with every part of the record unchanged, never calling it from
// two threads at once. Thread-safe for any number of callers; after fork()
// a child starts its own background thread when it first needs one, and
// what was queued at the fork is delivered by the parent only. When a queue
// is full, Overflow decides between waiting and dropping; drops are counted
// and announced by one Warn record before the next record of that thread,
// or at the next flush(). An exception from the inner sink loses only its
// own records and is rethrown once, as it was thrown, from the next write()
// (after queuing that write's record) or flush() on a caller's thread;
// failures that follow it before it is reported are counted
// (failureCount()) and not thrown.
class TAVIK_SINKS_EXPORT AsyncSink final : public tavik::Sink {
 public:
  static constexpr std::size_t kMinCapacityBytes = 4096;

  // Throws std::invalid_argument when inner is null.
  explicit AsyncSink(std::shared_ptr<common::ILogSink> inner,
                     AsyncOptions options = {});

  // Delivers every queued record and flushes the inner sink if it is a
  // tavik::Sink. Never throws: a failure not yet reported goes to standard
  // error as one line. Must not run inside the inner sink.
  ~AsyncSink() override;

  AsyncSink(const AsyncSink&) = delete;
  AsyncSink(AsyncSink&&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;
  AsyncSink& operator=(AsyncSink&&) = delete;

  // A record made now, stamped with the time the call began.
  using Sink::write;
  void write(common::LogLevel level, std::string_view message) override;

  // Returns once every record whose write() returned before the call has
  // been handed to the inner sink, drops not yet announced have been, and
  // the inner sink, if it is a tavik::Sink, has been flushed (on the
  // background thread); rethrows a pending failure. From inside the inner
  // sink it does nothing.
  void flush() override;

  // Records dropped so far, by DropNewest or because a write from inside the
  // inner sink found no room.
  [[nodiscard]] std::uint64_t droppedCount() const noexcept;

  // Every exception the inner sink has thrown so far, whether rethrown on a
  // caller's thread or not.
  [[nodiscard]] std::uint64_t failureCount() const noexcept;

 protected:
  // Copies each record (its time, source, thread, logger name, fields and
  // every text) into the calling thread's queue; once the thread's queue is
  // warm, allocates nothing and makes no system call while it has room. The
  // inner sink gets the records if it is a tavik::Sink, and the level and
  // message otherwise. A record too large for any queue: Block hands it to
  // the inner sink from this thread once every record written before it is
  // delivered, holding back later ones meanwhile; DropNewest drops it.
  // Called from inside the inner sink, a write queues the record if there
  // is room and otherwise drops it, since waiting for itself would never
  // end.
  void consume(Records records) override;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::AsyncOptions;
using tavik::AsyncSink;
using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::Overflow;
using tavik::Record;
using tavik::recordNow;
using tavik::SourceLocation;
using IFlushableSink = tavik::Sink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_ASYNC_SINK_H
