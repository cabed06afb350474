#ifndef TAVIK_FORMAT_ASYNC_LOGGER_H
#define TAVIK_FORMAT_ASYNC_LOGGER_H

// AsyncLogger: an asynchronous tavik::Logger, under the name it had first.
// Its callers only copy their arguments; the process's background thread
// formats them with {fmt} and hands the records to the sinks.
//
//   tavik::format::AsyncLogger logger("app", {fileSink});
//   tavik::format::info(logger, "took {} ms for {}", ms, user);

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "tavik/backend/overflow.h"
#include "tavik/format/log.h"
#include "tavik/logger/logger.h"
#include "tavik/sinks/overflow.h"

namespace tavik {
inline namespace format {

struct AsyncLoggerOptions {
  // The most a calling thread's queue may grow to.
  std::size_t queueBytes = std::size_t{1} << 20U;
  // What a call does when its thread's queue is full.
  Overflow overflow = Overflow::Block;
  // A thread's first call allocates its queue whole, and no later call
  // allocates (see LoggerOptions::preallocateQueue).
  bool preallocateQueue = false;
};

// A tavik::Logger made asynchronous (LoggerOptions::async): see
// tavik/logger/logger.h.
class AsyncLogger final : public Logger {
 public:
  AsyncLogger(std::string name, SinkList sinks, AsyncLoggerOptions options = {})
      : Logger(std::move(name), std::move(sinks),
               LoggerOptions{true, options.queueBytes, options.overflow,
                             options.preallocateQueue}) {}
};

}  // namespace format
}  // namespace tavik

#endif  // TAVIK_FORMAT_ASYNC_LOGGER_H
