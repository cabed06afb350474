#ifndef TAVIK_SINKS_CONSOLE_SINK_H
#define TAVIK_SINKS_CONSOLE_SINK_H

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/record/line_format.h"
#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/record/timestamp.h"
#include "tavik/sinks/export.h"

namespace tavik::backend {
template <typename Mutex>
class ForkLock;
}  // namespace tavik::backend

namespace tavik {

// Writes one line per record to standard output or standard error, each with
// one call to the OS and nothing buffered across records, so lines from
// several threads or other writers of the stream never interleave mid-line.
// With colour, ANSI codes wrap the "[LEVEL]" field. A failed write throws
// std::system_error naming the stream; a pipe whose reader has gone gives
// EPIPE, never SIGPIPE. Thread-safe; does not own the stream.
class TAVIK_SINKS_EXPORT ConsoleSink final : public tavik::Sink {
 public:
  enum class Stream { Stdout, Stderr };
  // Auto colours when the stream is a terminal and the NO_COLOR environment
  // variable is unset or empty; the choice is made once, at construction.
  enum class ColorMode { Auto, Always, Never };

  explicit ConsoleSink(Stream stream = Stream::Stderr,
                       ColorMode color = ColorMode::Auto,
                       LineOptions options = {});
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink(ConsoleSink&&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;
  ConsoleSink& operator=(ConsoleSink&&) = delete;

  // Nothing is held back, so there is nothing to do.
  void flush() override {}

  // Whether this sink writes colour codes.
  [[nodiscard]] bool colored() const noexcept { return color; }

 protected:
  // Writes each record's line in the layout of LineOptions::layout.
  void consume(Records records) override;

 private:
  std::mutex mutex;
  std::unique_ptr<backend::ForkLock<std::mutex>> forkLock;
  RecordFormatter formatter;
  std::string line;  // reused, so a record allocates only when it is longer
  Stream stream;
  bool color;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::ConsoleSink;
using tavik::currentThreadId;
using tavik::escapeText;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::Layout;
using tavik::LineFormatter;
using tavik::LineOptions;
using tavik::LocalTimestamp;
using tavik::Record;
using tavik::RecordFormatter;
using tavik::recordNow;
using tavik::SourceLocation;
using tavik::UtcTimestamp;
using IFlushableSink = tavik::Sink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_CONSOLE_SINK_H
