#include "tavik/record/sink.h"

#include <stdexcept>

namespace tavik {
namespace {

// The sink whose default consume() is handing a record to write(level,
// message) on this thread: a sink that overrides neither would otherwise go
// round for ever.
thread_local const Sink* consuming = nullptr;

}  // namespace

Sink::~Sink() = default;

void Sink::write(Records records) {
  // The runs of records at or above the level go on whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!accepts(records[i].level)) {
      if (i > start) {
        consume(Records(records.begin() + start, i - start));
      }
      start = i + 1;
    }
  }
  if (start < records.size()) {
    consume(Records(records.begin() + start, records.size() - start));
  }
}

void Sink::write(common::LogLevel level, std::string_view message) {
  if (consuming == this) {
    throw std::logic_error(
        "a tavik::Sink must override consume() or write(level, message)");
  }
  write(recordNow(level, message));
}

void Sink::flush() {}

void Sink::consume(Records records) {
  struct Mark {
    explicit Mark(const Sink* sink) : previous(consuming) { consuming = sink; }
    ~Mark() { consuming = previous; }
    Mark(const Mark&) = delete;
    Mark(Mark&&) = delete;
    Mark& operator=(const Mark&) = delete;
    Mark& operator=(Mark&&) = delete;
    const Sink* previous;
  };
  const Mark mark(this);
  eachRecord(records, [&](const Record& record) {
    write(record.level, record.message);
  });
}

namespace detail {
RunFailures*& runFailures() noexcept {
  thread_local RunFailures* collector = nullptr;
  return collector;
}

const Record*& recordBeingWritten() noexcept {
  thread_local const Record* record = nullptr;
  return record;
}
}  // namespace detail

}  // namespace tavik
