// Benchmarks of what operators control from outside the code, each beside
// the cost it must stay close to, so the report reads as a ratio;
// bench/ratios.py prints the ratios.
//
// - Dropped: a call below the level through a named logger of the registry
//   (tavik::logger), by the function and by the macro, beside the core's
//   dropped call (MultiSinkLogger::log below its level).
// - HeldBack: a call at an enabled level that its site's limit holds back
//   (EVERY_N, FIRST_N, EVERY), beside the same dropped call.
// - Keep: a call below the level that the logger's backtrace keeps (copied,
//   not formatted), beside the same call at an enabled level on an
//   asynchronous logger (copied into the queue): per-call p50 of timed
//   batches, as async_logger_bench times calls.
//
// Every case reports the global operator new calls per call, which must
// stay at zero.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "baseline.h"
#include "json_baseline.h"
#include "measure.h"
#include "tavik/backend/producer.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/config/registry.h"
#include "tavik/format/log.h"

namespace tavik::common::bench {
namespace {

constexpr std::string_view kMessage = "request served in 42 ms";
constexpr std::size_t kBatch = 20;
constexpr std::size_t kBurst = 2000;
constexpr std::size_t kMaxBatches = std::size_t{1} << 18U;

// A named logger at Info over a sink that drops what it gets.
Logger& named(std::string_view name, bool async = false) {
  Logger& logger = tavik::logger(name);
  logger.setSinks({std::make_shared<NullRecordSink>()}, LoggerOptions{async});
  logger.setLevel(LogLevel::Info);
  return logger;
}

void BM_Core_Dropped(benchmark::State& state) {
  MultiSinkLogger logger({std::make_shared<NullSink>()});
  benchmark::DoNotOptimize(&logger);
  measure(state, [&] {
    logger.log(LogLevel::Debug, kMessage);
    benchmark::ClobberMemory();  // reload the level every time
  });
}

void BM_Named_Dropped_Function(benchmark::State& state) {
  Logger& logger = named("bench.dropped");
  std::int64_t k = 0;
  measure(state, [&] {
    tavik::debug(logger, "request {} served in {} ms", k, 42);
    benchmark::ClobberMemory();
  });
}

void BM_Named_Dropped_Macro(benchmark::State& state) {
  Logger& logger = named("bench.dropped");
  std::int64_t k = 0;
  measure(state, [&] {
    TAVIK_DEBUG(logger, "request {} served in {} ms", k, 42);
    benchmark::ClobberMemory();
  });
}

void BM_HeldBack_EveryN(benchmark::State& state) {
  Logger& logger = named("bench.limited");
  std::int64_t k = 0;
  measure(state, [&] {
    TAVIK_INFO_EVERY_N(logger, std::uint64_t{1} << 62U,
                       "request {} served in {} ms", k, 42);
    benchmark::ClobberMemory();
  });
}

void BM_HeldBack_FirstN(benchmark::State& state) {
  Logger& logger = named("bench.limited");
  std::int64_t k = 0;
  measure(state, [&] {
    TAVIK_INFO_FIRST_N(logger, 0, "request {} served in {} ms", k, 42);
    benchmark::ClobberMemory();
  });
}

void BM_HeldBack_Every(benchmark::State& state) {
  Logger& logger = named("bench.limited");
  std::int64_t k = 0;
  measure(state, [&] {
    TAVIK_INFO_EVERY(logger, std::chrono::hours(24),
                     "request {} served in {} ms", k, 42);
    benchmark::ClobberMemory();
  });
}

// The least a time-based limit can cost: one read of the clock records are
// stamped with.
void BM_Clock_Read(benchmark::State& state) {
  measure(state, [&] { benchmark::DoNotOptimize(backend::callTicks()); });
}

template <typename Call, typename Drain>
void measureCalls(benchmark::State& state, Call&& call, Drain&& drain) {
  measureBatches(
      state, {kBatch, kBurst, kMaxBatches},
      [&](std::int64_t k) { call(k, k * 3, static_cast<double>(k) * 0.5); },
      drain, {{"p50_ns", 0.50}, {"p99_ns", 0.99}});
}

void BM_Async_Call(benchmark::State& state) {
  Logger& logger = named("bench.async", true);
  tavik::info(logger, "first call of this thread");  // makes its queue
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        tavik::info(logger, "Logging iteration: {}, message: {}, double: {}", k,
                    i, d);
      },
      [&] { logger.flush(); });
}

void BM_Backtrace_Keep(benchmark::State& state) {
  Logger& logger = named("bench.backtrace", true);
  logger.enableBacktrace(1024);
  tavik::debug(logger, "first call of this thread");
  measureCalls(
      state,
      [&](std::int64_t k, std::int64_t i, double d) {
        tavik::debug(logger, "Logging iteration: {}, message: {}, double: {}",
                     k, i, d);
      },
      [] {});
}

BENCHMARK(BM_Core_Dropped);
BENCHMARK(BM_Named_Dropped_Function);
BENCHMARK(BM_Named_Dropped_Macro);
BENCHMARK(BM_HeldBack_EveryN);
BENCHMARK(BM_HeldBack_FirstN);
BENCHMARK(BM_HeldBack_Every);
BENCHMARK(BM_Clock_Read);
BENCHMARK(BM_Async_Call)->UseRealTime();
BENCHMARK(BM_Backtrace_Keep)->UseRealTime();

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
