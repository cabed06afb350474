#ifndef TAVIK_SINKS_FILE_OPTIONS_H
#define TAVIK_SINKS_FILE_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

// std::function, for FileOptions::clock. libstdc++'s <functional> also
// brings its searchers, with <unordered_map> and the algorithms: some 13,000
// lines for every program that includes <tavik/tavik.h>. Where libstdc++
// has a header for std::function alone, it is taken instead.
#if defined(__GLIBCXX__) && __has_include(<bits/std_function.h>)
#include <bits/std_function.h>
#else
#include <functional>
#endif

#include "tavik/common/log_level.h"
#include "tavik/record/layout.h"
#include "tavik/record/record.h"

namespace tavik {

// How long a file covers when files are rotated by time.
enum class Period {
  Daily,   // from midnight to midnight
  Hourly,  // from one full hour to the next
};

// When a file sink closes its file and starts a new one.
struct FileRotation {
  enum class Kind {
    None,    // one file, for ever (or until reopen())
    BySize,  // path.1 ... path.N, as logrotate names them
    ByTime,  // path.DATE (path.DATE.N within a period with a size limit)
  };
  Kind kind = Kind::None;
  // BySize: before a line would take the file past this size (not 0).
  // ByTime: within a period, the same; 0 for no limit.
  std::uint64_t maxFileBytes = 0;
  // BySize: path.1 ... path.maxBackups are kept; with none, the file is
  // emptied instead.
  unsigned maxBackups = 5;
  // ByTime: the period, in UTC or else in the process's time zone (where a
  // day may have 23 or 25 hours, and an hour that the clock goes through
  // twice is one period).
  Period period = Period::Daily;
  bool utc = false;

  static FileRotation none() { return {}; }
  // Named as the fields are, in the order RotatingFileSink has always
  // taken them.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  static FileRotation bySize(std::uint64_t maxFileBytes, unsigned maxBackups) {
    FileRotation rotation;
    rotation.kind = Kind::BySize;
    rotation.maxFileBytes = maxFileBytes;
    rotation.maxBackups = maxBackups;
    return rotation;
  }
  static FileRotation byTime(Period period, bool utc = false,
                             std::uint64_t maxFileBytes = 0) {
    FileRotation rotation;
    rotation.kind = Kind::ByTime;
    rotation.period = period;
    rotation.utc = utc;
    rotation.maxFileBytes = maxFileBytes;
    return rotation;
  }
  static FileRotation daily(bool utc = false) {
    return byTime(Period::Daily, utc);
  }
  static FileRotation hourly(bool utc = false) {
    return byTime(Period::Hourly, utc);
  }
};

// Which closed files a rotating file sink keeps; 0 means no limit, and the
// oldest go until every limit holds.
struct FileRetention {
  // ByTime: the most closed files kept (BySize keeps maxBackups).
  unsigned maxFiles = 0;
  // ByTime: the oldest a closed file may get, counted from the end of its
  // period.
  std::chrono::seconds maxAge{0};
  // The most bytes the closed files may take together, as they are on disk.
  std::uint64_t maxTotalBytes = 0;
};

// How a file sink writes its lines, and when it rotates its files.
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
  // Text (the default), JSON or a pattern; see tavik/record/layout.h.
  Layout layout = Layout();
  // A buffered line reaches the OS at most this long after its write, even
  // when no other record follows: one background thread of the process
  // writes out every file sink's buffer when its time comes. Zero (or less)
  // writes every line through at once.
  std::chrono::milliseconds maxDelay{1000};
  // How often the sink checks, off the path of each record, that its path
  // still names the file it writes: when the file (or its folder) was
  // removed or moved away, the sink opens the path anew, and while that
  // fails (the folder is gone) its lines stay buffered and writes report
  // the error, as for a full disk. Lines handed to the OS in the interval
  // before the sink noticed are in the removed file. Checked on the
  // background thread that writes buffered lines out, and by flush(); zero
  // (or less) turns the check off.
  std::chrono::milliseconds pathCheck{1000};
  // When the file is closed and a new one started; none by default.
  FileRotation rotation;
  // With a rotation: gzip each closed file (NAME.gz) on a background thread.
  bool compress = false;
  // With a rotation: which closed files are kept.
  FileRetention retention;
  // ByTime: the time that decides the period of each write; empty (the
  // default), the record's own time. Called under the sink's lock, from
  // the writing thread or from the background thread that writes buffered
  // lines out. For tests that move time.
  std::function<std::chrono::system_clock::time_point()> clock;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::FileOptions;
using tavik::FileRetention;
using tavik::FileRotation;
using tavik::Layout;
using tavik::Period;
using tavik::Record;
using tavik::RecordFormatter;
using tavik::recordNow;
using tavik::SourceLocation;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_FILE_OPTIONS_H
