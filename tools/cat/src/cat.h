#ifndef TAVIK_CAT_CAT_H
#define TAVIK_CAT_CAT_H

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "options.h"

// tavik-cat as a function of its options and its streams, for main() and
// for the tests and the fuzzer.
namespace tavik::cat {

// Where the output goes, and what the terminal is like.
struct Environment {
  // Writes bytes to standard output; an error ends the run (EPIPE quietly).
  std::function<std::error_code(std::string_view)> writeOut;
  // Writes one report line to standard error.
  std::function<void(std::string_view)> writeErr;
  bool outputIsTerminal = false;
  // NO_COLOR is set to something.
  bool noColor = false;
  // Makes the terminal show colour codes; false where it cannot.
  std::function<bool()> enableColor;
};

// Reads, merges, filters and prints what the options say; follows the files
// with --follow until requestStop(). Returns the exit status (report.h).
int run(const Options& options, const Environment& environment);

// Asks a run in follow mode to end after the records it has; safe in a
// signal handler.
void requestStop() noexcept;
[[nodiscard]] bool stopRequested() noexcept;

// Buffered standard output: written out when it holds a lot, and whenever
// the caller flushes. After a failed write it takes nothing more.
class Output {
 public:
  explicit Output(std::function<std::error_code(std::string_view)> sink)
      : write(std::move(sink)) {
    text.reserve(kFlushAt + (kFlushAt >> 2U));
  }

  std::string& buffer() noexcept { return text; }
  void flushIfFull() {
    if (text.size() >= kFlushAt) {
      flush();
    }
  }
  void flush();
  [[nodiscard]] bool closed() const noexcept {
    return static_cast<bool>(failure);
  }
  [[nodiscard]] std::error_code error() const noexcept { return failure; }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20U;

  std::function<std::error_code(std::string_view)> write;
  std::string text;
  std::error_code failure;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_CAT_H
