#ifndef TAVIK_TESTING_H
#define TAVIK_TESTING_H

// For a program's tests, with any test framework or none: CaptureSink keeps
// a copy of every record it takes, and ScopedCapture routes a named logger
// of the registry, and every logger below it, to one for a scope. Link
// tavik::testing (tavik::tavik brings it); <tavik/tavik.h> does not include
// this header.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/config/registry.h"
#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/testing/export.h"

namespace tavik {

// A field's value, copied. The alternatives are in the order of
// FieldValue::Type (bool, signed, unsigned, double, text), so that index()
// tells the type the value had.
using CapturedValue =
    std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct CapturedField {
  std::string key;
  CapturedValue value;
};

inline bool operator==(const CapturedField& a, const CapturedField& b) {
  return a.key == b.key && a.value == b.value;
}
inline bool operator!=(const CapturedField& a, const CapturedField& b) {
  return !(a == b);
}

struct CapturedSource {
  std::string file;
  std::string function;
  std::uint32_t line = 0;
};

// A record, copied: each part owned, so that it outlives the call that
// delivered the record.
struct CapturedRecord {
  LogLevel level = LogLevel::Info;
  std::chrono::system_clock::time_point time{};
  std::string message;
  CapturedSource source;
  std::uint64_t threadId = 0;
  std::string logger;
  std::vector<CapturedField> fields;

  // The value of the first field with this key, or nullptr.
  [[nodiscard]] const CapturedValue* field(
      std::string_view key) const noexcept {
    for (const CapturedField& each : fields) {
      if (each.key == key) {
        return &each.value;
      }
    }
    return nullptr;
  }
};

// As a failed expectation shows them: `INFO shop "paid" {user="ann"}`.
TAVIK_TESTING_EXPORT std::ostream& operator<<(std::ostream& out,
                                              const CapturedField& field);
TAVIK_TESTING_EXPORT std::ostream& operator<<(std::ostream& out,
                                              const CapturedRecord& record);

// A sink that keeps a copy of every record it takes, in the order taken, for
// a test to look at once the code under test has logged. Thread-safe:
// loggers write from any thread (an asynchronous logger from the background
// thread) while the test reads, and waitFor() wakes as records arrive rather
// than polling. Records below the sink's level (setLevel) are not kept, and
// nothing is forgotten but by clear(). Out of memory, the record that could
// not be copied is the failure of the logger that delivered it.
class TAVIK_TESTING_EXPORT CaptureSink final : public Sink {
 public:
  CaptureSink() = default;
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink(CaptureSink&&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  CaptureSink& operator=(CaptureSink&&) = delete;

  // Copies of what is kept now.
  [[nodiscard]] std::vector<CapturedRecord> records() const;
  [[nodiscard]] std::vector<std::string> messages() const;
  [[nodiscard]] std::size_t size() const;
  // Whether a message kept contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;
  // Forgets every record kept; waitFor() counts from here.
  void clear();

  // Waits until `count` records are kept, or the deadline passes; returns
  // whether they are. A timeout too long for the clock waits without one.
  bool waitFor(std::size_t count,
               std::chrono::steady_clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool waitFor(std::size_t count,
               std::chrono::duration<Rep, Period> timeout) const {
    using std::chrono::steady_clock;
    const steady_clock::time_point now = steady_clock::now();
    if (std::chrono::duration<double>(timeout) >=
        std::chrono::duration<double>(steady_clock::time_point::max() - now)) {
      return waitFor(count, steady_clock::time_point::max());
    }
    return waitFor(count,
                   now + std::chrono::ceil<steady_clock::duration>(timeout));
  }

 protected:
  void consume(Records records) override;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<CapturedRecord> kept;
};

// Routes the registry's logger of a name ("" for the root) and every logger
// below it, those with sinks or a level of their own and those made
// meanwhile too, to a CaptureSink while it lives, at Trace unless told
// otherwise. Each logger keeps serving its sinks as it did, synchronously or
// not: flush() or CaptureSink::waitFor() waits for an asynchronous one's
// records. The destructor flushes those loggers, so that every record logged
// in the scope is in the sink, then puts back exactly what the registry had
// for those names (their own sinks and levels; nothing for one that had
// none, which inherits again), undoing what was set for them meanwhile.
// Scopes over the same loggers end in the reverse order of their making;
// the loggers may be used from any thread meanwhile, and only the
// registry's (tavik::logger()) are reached.
class TAVIK_TESTING_EXPORT ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view name = {},
                         LogLevel level = LogLevel::Trace);
  // Into a sink of the caller's, which may outlive the scope; throws
  // std::invalid_argument when it is null.
  ScopedCapture(std::string_view name, std::shared_ptr<CaptureSink> sink,
                LogLevel level = LogLevel::Trace);
  // A failure a logger reports as it is flushed goes to standard error.
  // Never throws.
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture(ScopedCapture&&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ScopedCapture& operator=(ScopedCapture&&) = delete;

  [[nodiscard]] CaptureSink& sink() const noexcept { return *capture; }

  // Returns once every record logged through these loggers before the call
  // is in the sink; rethrows the first failure a logger reports (one of a
  // sink it had before the scope, say).
  void flush();

 private:
  std::string loggerName;
  std::shared_ptr<CaptureSink> capture;
  detail::SubtreeEntries before;
};

}  // namespace tavik

#endif  // TAVIK_TESTING_H
