#include "tavik/sinks/console_sink.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/console.h"
#include "tavik/backend/lifecycle.h"

namespace tavik {
namespace {

platform::StandardStream standardStream(ConsoleSink::Stream stream) noexcept {
  return stream == ConsoleSink::Stream::Stdout
             ? platform::StandardStream::Output
             : platform::StandardStream::Error;
}

bool wantsColor(ConsoleSink::Stream stream, ConsoleSink::ColorMode mode) {
  const platform::StandardStream which = standardStream(stream);
  switch (mode) {
    case ConsoleSink::ColorMode::Never:
      return false;
    case ConsoleSink::ColorMode::Always:
      return platform::enableColorCodes(which);
    case ConsoleSink::ColorMode::Auto:
      break;
  }
  // The no-color.org convention: set and not empty turns colour off.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, at construction
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != '\0') {
    return false;
  }
  return platform::isTerminal(which) && platform::enableColorCodes(which);
}

}  // namespace

ConsoleSink::ConsoleSink(Stream stream, ColorMode color, LineOptions options)
    : forkLock(std::make_unique<backend::ForkLock<std::mutex>>(mutex)),
      formatter(std::move(options.layout), options.timestamps),
      stream(stream),
      color(wantsColor(stream, color)) {}

ConsoleSink::~ConsoleSink() = default;

void ConsoleSink::consume(Records records) {
  const std::lock_guard<std::mutex> lock(mutex);
  // One write to the OS each, so that no line is held back or torn.
  eachRecord(records, [&](const Record& record) {
    const std::size_t room = formatter.maxSize(record);
    if (line.size() < room) {
      line.resize(room);
    }
    const std::size_t size = formatter.format(record, line.data(), color);
    if (const std::error_code error = platform::writeStandard(
            standardStream(stream), line.data(), size)) {
      throw std::system_error(error, stream == Stream::Stdout
                                         ? "cannot write to standard output"
                                         : "cannot write to standard error");
    }
  });
}

}  // namespace tavik
