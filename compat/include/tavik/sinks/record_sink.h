#ifndef TAVIK_SINKS_RECORD_SINK_H
#define TAVIK_SINKS_RECORD_SINK_H

// Kept for sinks written against the record interface before tavik::Sink:
// such a sink overrides write(const Record&), and takes the plain write()
// back with `using IRecordSink::write;`. New sinks derive from tavik::Sink
// (tavik/record/sink.h) and override consume().

#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/flushable_sink.h"

namespace tavik::sinks {

// A tavik::Sink that takes its records one at a time through write().
class IRecordSink : public Sink {
 public:
  ~IRecordSink() override = default;

  using Sink::write;
  // One record at or above the level; a view valid only during the call.
  virtual void write(const Record& record) = 0;

 protected:
  IRecordSink() = default;

 private:
  void consume(Records records) final {
    eachRecord(records, [this](const Record& record) { write(record); });
  }
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_RECORD_SINK_H
