// Benchmarks of the file sinks, each beside the baseline file sink, so the
// report reads as a ratio; bench/ratios.py prints the ratios. Every case
// writes a 64-byte message with timestamps into a file of a fresh temporary
// directory and reports the global operator new calls per record.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "allocation_counter.h"
#include "file_baseline.h"
#include "measure.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/rotating_file_sink.h"
#include "temp_dir.h"

namespace tavik::common::bench {
namespace {

const std::string kMessage(64, 'm');

template <typename Sink, typename... Args>
void measure(benchmark::State& state, Args&&... args) {
  testing::TempDir dir;
  std::unique_ptr<ILogSink> owned =
      std::make_unique<Sink>(dir / "bench.log", std::forward<Args>(args)...);
  ILogSink* sink = owned.get();
  benchmark::DoNotOptimize(sink);  // hide the dynamic type
  const std::size_t before = testing::allocationCount();
  for (auto _ : state) {
    sink->write(LogLevel::Info, kMessage);
  }
  reportAllocations(state, testing::allocationCount() - before);
  owned.reset();  // the last buffer goes out inside the measured run's setup
}

void BM_Baseline_File(benchmark::State& state) {
  measure<BaselineFileSink>(state);
}

void BM_FileSink(benchmark::State& state) { measure<sinks::FileSink>(state); }

void BM_RotatingFileSink(benchmark::State& state) {
  measure<sinks::RotatingFileSink>(state, std::uint64_t{4} << 20U, 2U);
}

BENCHMARK(BM_Baseline_File);
BENCHMARK(BM_FileSink);
BENCHMARK(BM_RotatingFileSink);

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
