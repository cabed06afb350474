#ifndef TAVIK_SINKS_RECORD_LOGGER_H
#define TAVIK_SINKS_RECORD_LOGGER_H

// RecordLogger: a synchronous tavik::Logger, under its earlier name; see
// tavik/logger/logger.h.

#include <string>

#include "tavik/logger/logger.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::sinks {

// A tavik::Logger that hands each record to its sinks on the calling
// thread, under one lock.
class RecordLogger final : public tavik::Logger {
 public:
  RecordLogger(std::string name, SinkList sinkList)
      : Logger(std::move(name), std::move(sinkList)) {}
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_RECORD_LOGGER_H
