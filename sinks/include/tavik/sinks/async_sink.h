#ifndef TAVIK_SINKS_ASYNC_SINK_H
#define TAVIK_SINKS_ASYNC_SINK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/flushable_sink.h"
#include "tavik/sinks/overflow.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::sinks {

struct AsyncOptions {
  // Each calling thread's ring, allocated at the thread's first write: the
  // bound on the records that thread has queued, each of which takes its
  // texts (message, logger name, file, function, field keys and text
  // values) plus 72 to 79 bytes, and 16 more per field. Rounded up to a
  // power of two, at least AsyncSink::kMinCapacityBytes (4 KiB).
  std::size_t capacityBytes = std::size_t{1} << 20U;
  Overflow overflow = Overflow::Block;
};

// Takes records into rings, one per calling thread, and hands them, on one
// background thread, to the inner sink (whose ownership it shares) one by
// one, in the order in which the write() calls began (each thread's in its
// own order), with every part of the record unchanged, never calling it from
// two threads at once. Thread-safe for any number of callers; after fork() a
// child starts its own background thread when it first needs one, and what
// was queued at the fork is delivered by the parent only. When a ring is
// full, Overflow decides between waiting and dropping; drops are counted and
// announced by one Warn record before the next record of that thread, or at
// the next flush(). An exception from the inner sink loses only its own
// record and is rethrown once, as it was thrown, from the next write()
// (after queuing that write's record) or flush() on a caller's thread;
// failures that follow it before it is reported are counted
// (failureCount()) and not thrown.
class TAVIK_SINKS_EXPORT AsyncSink final : public IRecordSink,
                                           public IFlushableSink {
 public:
  static constexpr std::size_t kMinCapacityBytes = 4096;

  // Starts the background thread. Throws std::invalid_argument when inner is
  // null.
  explicit AsyncSink(std::shared_ptr<common::ILogSink> inner,
                     AsyncOptions options = {});

  // Delivers every queued record, flushes the inner sink if it is an
  // IFlushableSink and joins the thread. Never throws: a failure not yet
  // reported goes to standard error as one line. Must not run inside the
  // inner sink, whose thread it joins.
  ~AsyncSink() override;

  AsyncSink(const AsyncSink&) = delete;
  AsyncSink(AsyncSink&&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;
  AsyncSink& operator=(AsyncSink&&) = delete;

  // Copies the whole record (its time, source, thread, logger name, fields
  // and every text) into the calling thread's ring; after the thread's first
  // write, allocates nothing and makes no system call while the ring has
  // room. The inner sink gets the record if it is an IRecordSink, and the
  // level and message otherwise. A record that takes more than half the ring
  // never fits: Block hands it to the inner sink from this thread once every
  // record written before it is delivered, holding back later ones
  // meanwhile; DropNewest drops it. Called from inside the inner sink,
  // write() queues the record if there is room and otherwise drops it, since
  // waiting for itself would never end.
  void write(const Record& record) override;

  // The same for a record made now, on the calling thread, stamped with the
  // time the call began.
  void write(common::LogLevel level, std::string_view message) override;

  // Returns once every record whose write() returned before the call has
  // been handed to the inner sink, drops not yet announced have been, and
  // the inner sink, if it is an IFlushableSink, has been flushed (on the
  // background thread); rethrows a pending failure. From inside the inner
  // sink it does nothing.
  void flush() override;

  // Records dropped so far, by DropNewest or because a write from inside the
  // inner sink found no room.
  [[nodiscard]] std::uint64_t droppedCount() const noexcept;

  // Every exception the inner sink has thrown so far, whether rethrown on a
  // caller's thread or not.
  [[nodiscard]] std::uint64_t failureCount() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_ASYNC_SINK_H
