#ifndef TAVIK_BENCH_FILE_BASELINE_H
#define TAVIK_BENCH_FILE_BASELINE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"

namespace tavik::common::bench {

// The least a buffered, timestamped file sink can do, for the file sinks'
// benchmarks to be read against: one lock, the line rendered into a 64 KiB
// buffer (UTC time with the date part cached per second, level, text as it
// is, LF), one write(2) per full buffer. No escaping and no error handling
// beyond stopping. Defined in its own translation unit, as the sinks are.
class BaselineFileSink final : public ILogSink {
 public:
  explicit BaselineFileSink(const std::filesystem::path& path);
  ~BaselineFileSink() override;
  BaselineFileSink(const BaselineFileSink&) = delete;
  BaselineFileSink(BaselineFileSink&&) = delete;
  BaselineFileSink& operator=(const BaselineFileSink&) = delete;
  BaselineFileSink& operator=(BaselineFileSink&&) = delete;

  void write(LogLevel level, std::string_view message) override;

 private:
  void writeOut();

  std::mutex mutex;
  int fd = -1;
  std::array<char, std::size_t{64} * 1024> buffer{};
  std::size_t used = 0;
  std::int64_t cachedSecond = -1;
  std::array<char, 20> cachedText{};
};

}  // namespace tavik::common::bench

#endif  // TAVIK_BENCH_FILE_BASELINE_H
