#ifndef TAVIK_SINKS_CONSOLE_SINK_H
#define TAVIK_SINKS_CONSOLE_SINK_H

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/record/line_format.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"
#include "tavik/sinks/flushable_sink.h"
#include "tavik/sinks/line_format.h"  // sinks::LineOptions, as before
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_sink.h"

namespace tavik::backend {
template <typename Mutex>
class ForkLock;
}  // namespace tavik::backend

namespace tavik::sinks {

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

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_CONSOLE_SINK_H
