#ifndef TAVIK_SINKS_FILE_OPTIONS_H
#define TAVIK_SINKS_FILE_OPTIONS_H

#include <chrono>
#include <cstddef>

#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/sinks/layout.h"
#include "tavik/sinks/record.h"

namespace tavik::sinks {

// How a file sink writes its lines.
struct FileOptions {
  // Start each line of the text layout with the record's UTC time.
  bool timestamps = true;
  // Records at or above this level are written through to the OS at once,
  // with everything buffered before them.
  common::LogLevel flushLevel = common::LogLevel::Warn;
  // Lines are gathered up to this many bytes and handed to the OS together.
  // While the file cannot be written, this is also the most the sink keeps
  // for a later attempt.
  std::size_t bufferBytes = std::size_t{64} * 1024;
  // flush() also asks the OS to put the data on the storage device
  // (fsync, FlushFileBuffers).
  bool syncOnFlush = false;
  // Text (the default), JSON or a pattern; see tavik/sinks/layout.h.
  Layout layout = Layout();
  // A buffered line reaches the OS at most this long after its write, even
  // when no other record follows: one background thread of the process
  // writes out every file sink's buffer when its time comes. Zero (or less)
  // writes every line through at once.
  std::chrono::milliseconds maxDelay{1000};
};

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_FILE_OPTIONS_H
