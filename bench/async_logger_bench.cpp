// Benchmarks of AsyncLogger, each beside a baseline, so the report reads as
// a ratio; bench/ratios.py prints the ratios.
//
// - Call: what info(logger, "Logging iteration: {}, message: {}, double: {}",
//   k, i, d) costs the calling thread, with a sink that does nothing, beside
//   BaselineCallRing, which reads the clock and copies the three values, a
//   pointer and the time into a ring with one release store. Calls are timed
//   in batches of kBatch with steady_clock (timing single calls would cost
//   more than the calls); p50, p99 and p99.9 are those of the per-call
//   averages of the batches. Every kBurst calls, with the clock stopped, the
//   logger is flushed, so that what is measured is a call while the queue has
//   room. Threads:1 and threads:4 (each thread with its own queue, and its
//   own baseline ring).
// - Drained: the baseline's copy into a ring that one reader thread for the
//   process reads as the background thread does (DrainedCallRing): the
//   least a hand-over to another thread costs, the cache lines that cross
//   to the reader and back included.
// - Paused: the baseline, the drained baseline and the logger, one batch of
//   kBatch calls at a time with a kPause pause after each, as the fastest
//   asynchronous loggers are measured: the reader has caught up and gone
//   idle before each batch.
// - Sync: the same call formatted on the caller's thread, through a
//   RecordLogger to a sink that does nothing: what the front-end costs
//   without a queue.
// - ToFile: 200,000 such calls and a flush, into a FileSink with the text
//   layout through an AsyncLogger, beside the same records formatted on the
//   calling thread straight into a FileSink (through a RecordLogger); the
//   time is that of the calls and the flush, and items_per_second gives
//   records per second.
//
// Every case reports the global operator new calls per call on the calling
// thread, which must stay at zero.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "json_baseline.h"
#include "measure.h"
#include "ring_baseline.h"
#include "tavik/format/async_logger.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_logger.h"
#include "temp_dir.h"

namespace tavik::common::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueBytes = std::size_t{1} << 20U;
constexpr std::size_t kBatch = 20;
constexpr std::size_t kBurst = 2000;  // calls between two flushes
constexpr std::size_t kMaxBatches = std::size_t{1} << 18U;
constexpr std::size_t kRecordsToFile = 200000;
constexpr std::size_t kPausedBatches = 500;
constexpr std::chrono::milliseconds kPause{2};

// Times batches of kBatch calls of `call`, runs `drain` untimed every
// kBurst calls, and reports the percentiles of the per-call averages.
template <typename Call, typename Drain>
void measureCalls(benchmark::State& state, Call&& call, Drain&& drain) {
  measureBatches(
      state, {kBatch, kBurst, kMaxBatches},
      [&](std::int64_t k) { call(k, k * 3, static_cast<double>(k) * 0.5); },
      drain, {{"p50_ns", 0.50}, {"p99_ns", 0.99}, {"p999_ns", 0.999}});
}

// The same, one batch at a time with a pause of kPause after each, as the
// fastest loggers are measured: the background thread has read the queue
// and gone idle before the next batch starts.
template <typename Call>
void measurePausedCalls(benchmark::State& state, Call&& call) {
  measureBatches(
      state, {kBatch, kBatch, kPausedBatches},
      [&](std::int64_t k) { call(k, k * 3, static_cast<double>(k) * 0.5); },
      [] { std::this_thread::sleep_for(kPause); },
      {{"p50_ns", 0.50}, {"p99_ns", 0.99}, {"p999_ns", 0.999}});
}

void BM_Baseline_Call(benchmark::State& state) {
  BaselineCallRing ring(kQueueBytes);
  static const char site = 0;
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        ring.write(&site, k, i, d);
      },
      [] {});
}

void BM_Drained_Call(benchmark::State& state) {
  DrainedCallRing ring(kQueueBytes);
  static const char site = 0;
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        ring.write(&site, k, i, d);
      },
      [] {});
}

void BM_Baseline_Paused(benchmark::State& state) {
  BaselineCallRing ring(kQueueBytes);
  static const char site = 0;
  measurePausedCalls(state, [&](std::int64_t k, std::int64_t i, double d) {
    ring.write(&site, k, i, d);
  });
}

void BM_Drained_Paused(benchmark::State& state) {
  DrainedCallRing ring(kQueueBytes);
  static const char site = 0;
  measurePausedCalls(state, [&](std::int64_t k, std::int64_t i, double d) {
    ring.write(&site, k, i, d);
  });
}

format::AsyncLogger& sharedLogger() {
  static format::AsyncLogger logger(
      "bench", {std::make_shared<NullRecordSink>()},
      format::AsyncLoggerOptions{kQueueBytes, sinks::Overflow::Block});
  return logger;
}

void BM_AsyncLogger_Call(benchmark::State& state) {
  format::AsyncLogger& logger = sharedLogger();
  format::info(logger, "first call of this thread");  // makes its queue
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        format::info(logger, "Logging iteration: {}, message: {}, double: {}",
                     k, i, d);
      },
      [&] { logger.flush(); });
}

void BM_AsyncLogger_Paused(benchmark::State& state) {
  format::AsyncLogger& logger = sharedLogger();
  format::info(logger, "first call of this thread");
  measurePausedCalls(state, [&](std::int64_t k, std::int64_t i, double d) {
    format::info(logger, "Logging iteration: {}, message: {}, double: {}", k, i,
                 d);
  });
}

void BM_Sync_Call(benchmark::State& state) {
  sinks::RecordLogger logger("bench", {std::make_shared<NullRecordSink>()});
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        format::info(logger, "Logging iteration: {}, message: {}, double: {}",
                     k, i, d);
      },
      [] {});
}

// kRecordsToFile calls and a flush per iteration, each into a fresh file.
template <typename Logger, typename Flush>
void toFile(benchmark::State& state, Flush&& flush) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    auto file = std::make_shared<sinks::FileSink>(dir / "bench.log");
    Logger logger("bench", {file});
    format::info(logger, "first");
    const std::size_t before = testing::allocationCount();
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < kRecordsToFile; ++k) {
      format::info(logger, "Logging iteration: {}, message: {}, double: {}", k,
                   k * 3, static_cast<double>(k) * 0.5);
    }
    flush(logger, *file);
    const Clock::time_point stop = Clock::now();
    allocations += testing::allocationCount() - before;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * kRecordsToFile));
  reportAllocations(state, allocations);
}

void BM_Baseline_ToFile(benchmark::State& state) {
  toFile<sinks::RecordLogger>(
      state, [](sinks::RecordLogger& /*logger*/, sinks::FileSink& file) {
        file.flush();
      });
}

void BM_AsyncLogger_ToFile(benchmark::State& state) {
  toFile<format::AsyncLogger>(
      state, [](format::AsyncLogger& logger, sinks::FileSink& /*file*/) {
        logger.flush();
      });
}

BENCHMARK(BM_Baseline_Call)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Drained_Call)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AsyncLogger_Call)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Sync_Call)->Threads(1)->UseRealTime();
constexpr std::int64_t kPausedCalls = kPausedBatches * kBatch;
BENCHMARK(BM_Baseline_Paused)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kPausedCalls)
    ->UseRealTime();
BENCHMARK(BM_Drained_Paused)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kPausedCalls)
    ->UseRealTime();
BENCHMARK(BM_AsyncLogger_Paused)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kPausedCalls)
    ->UseRealTime();
BENCHMARK(BM_Baseline_ToFile)->Iterations(3)->UseManualTime();
BENCHMARK(BM_AsyncLogger_ToFile)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
