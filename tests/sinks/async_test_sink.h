#ifndef TAVIK_TESTS_SINKS_ASYNC_TEST_SINK_H
#define TAVIK_TESTS_SINKS_ASYNC_TEST_SINK_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/sinks/flushable_sink.h"

namespace tavik::sinks::testing {

struct Entry {
  common::LogLevel level;
  std::string text;
  bool operator==(const Entry& other) const {
    return level == other.level && text == other.text;
  }
};

// Shows an entry in a failed expectation as level and text.
inline void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{" << static_cast<int>(entry.level) << ", \"" << entry.text << "\"}";
}

struct SinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What an AsyncSink's background thread hands on, kept under a lock so that
// the test thread can wait for it and read it. Flushes show in the journal as
// the entry {Trace, "<flush>"}. While the gate is closed, write() waits in
// it (for kPatience at most); a message starting with "fail" throws SinkError
// instead of being kept; onWrite, when set, runs first, with no lock held, so
// that it may call back into the AsyncSink.
class JournalSink final : public IFlushableSink {
 public:
  static constexpr std::chrono::seconds kPatience{20};

  void write(common::LogLevel level, std::string_view message) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++entered;
      changed.notify_all();
      // Bounded, so that a failed test ends instead of hanging.
      changed.wait_for(lock, kPatience, [&] { return !gateClosed; });
    }
    if (onWrite) {
      onWrite(level, message);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
    if (message.substr(0, 4) == "fail") {
      throw SinkError("refused " + std::string(message));
    }
    journal.push_back({level, std::string(message)});
  }

  void flush() override {
    const std::lock_guard<std::mutex> lock(mutex);
    journal.push_back({common::LogLevel::Trace, "<flush>"});
    changed.notify_all();
  }

  void closeGate() {
    const std::lock_guard<std::mutex> lock(mutex);
    gateClosed = true;
  }

  void openGate() {
    const std::lock_guard<std::mutex> lock(mutex);
    gateClosed = false;
    changed.notify_all();
  }

  // Waits, for kPatience at most, until writes have been entered this many
  // times in all; returns whether they had.
  bool waitForEntered(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return entered >= count; });
  }

  // Waits, for kPatience at most, until the journal's last entry has this
  // text.
  bool waitForLast(std::string_view text) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, [&] {
      return !journal.empty() && journal.back().text == text;
    });
  }

  std::vector<Entry> entries() {
    const std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }

  std::function<void(common::LogLevel, std::string_view)> onWrite;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> journal;
  std::size_t entered = 0;
  bool gateClosed = false;
};

}  // namespace tavik::sinks::testing

#endif  // TAVIK_TESTS_SINKS_ASYNC_TEST_SINK_H
