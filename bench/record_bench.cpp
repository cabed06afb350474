// Benchmarks of the record model, each beside what the same job costs
// without it or written out by hand, so the report reads as a ratio;
// bench/ratios.py prints the ratios. Every benchmark reports the global
// operator new calls per record, which must stay at zero.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "json_baseline.h"
#include "measure.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/format/log.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/layout.h"
#include "tavik/sinks/record_logger.h"
#include "temp_dir.h"

namespace tavik::common::bench {
namespace {

const std::string kMessage(64, 'm');

// A logger over one text FileSink, reached through the interface.
template <typename Logger, typename... Name>
void toFile(benchmark::State& state, Name&&... name) {
  testing::TempDir dir;
  auto owner = std::make_unique<Logger>(
      std::forward<Name>(name)...,
      std::vector<std::shared_ptr<ILogSink>>{
          std::make_shared<sinks::FileSink>(dir / "bench.log")});
  ILogger* logger = owner.get();
  benchmark::DoNotOptimize(logger);
  measure(state, [&] { logger->log(LogLevel::Info, kMessage); });
  owner.reset();
}

void BM_MultiSinkLogger_File(benchmark::State& state) {
  toFile<MultiSinkLogger>(state);
}

void BM_RecordLogger_File(benchmark::State& state) {
  toFile<sinks::RecordLogger>(state, std::string("bench"));
}

// A record with four fields, as a request log line would have.
struct JsonRecord {
  JsonRecord() {
    record.level = LogLevel::Info;
    record.time = std::chrono::system_clock::now();
    record.message = "request served";
    record.source = {"src/server/handler.cpp", "serve", 128};
    record.threadId = 12345;
    record.loggerName = "http";
    record.fields = sinks::Fields(fields.data(), fields.size());
  }
  std::array<sinks::Field, 4> fields{
      {{"user", "alice"}, {"status", 200}, {"ms", 12.5}, {"cached", true}}};
  sinks::Record record;
  std::array<char, 1024> out{};
};

void BM_Baseline_Json4(benchmark::State& state) {
  JsonRecord r;
  measure(state, [&] {
    benchmark::DoNotOptimize(handWrittenJson(r.record, r.out.data()));
    benchmark::ClobberMemory();
  });
}

void BM_JsonLayout_Json4(benchmark::State& state) {
  JsonRecord r;
  sinks::RecordFormatter formatter(sinks::Layout::json());
  measure(state, [&] {
    benchmark::DoNotOptimize(formatter.format(r.record, r.out.data()));
    benchmark::ClobberMemory();
  });
}

// A pattern with specs (widths, a cut, a time format) beside the same
// pattern with plain placeholders, on records a microsecond apart.
void patternLayout(benchmark::State& state, std::string_view pattern) {
  JsonRecord r;
  sinks::RecordFormatter formatter(sinks::Layout::pattern(pattern));
  measure(state, [&] {
    r.record.time += std::chrono::microseconds(1);
    benchmark::DoNotOptimize(formatter.format(r.record, r.out.data()));
    benchmark::ClobberMemory();
  });
}

void BM_PatternLayout_Plain(benchmark::State& state) {
  patternLayout(state, "{time} [{level}] {logger} {thread} {message} {fields}");
}

void BM_PatternLayout_Specs(benchmark::State& state) {
  patternLayout(state,
                "{time:%Y-%m-%d %H:%M:%S.%6f} [{level:<5}] {logger:>12.12} "
                "{thread:>6} {message} {fields}");
}

// Four named arguments: what a call of the front-end costs with a
// RecordLogger whose sink does nothing, beside a clock read and the same
// formatting by hand into a stack buffer.
struct Named {
  std::string_view user = "alice";
  int status = 200;
  double ms = 12.5;
  bool cached = true;
};

void BM_Baseline_Named4(benchmark::State& state) {
  Named n;
  using namespace fmt::literals;
  measure(state, [&] {
    const auto now = std::chrono::system_clock::now();
    fmt::basic_memory_buffer<char, format::kInlineBufferSize> buffer;
    fmt::format_to(fmt::appender(buffer),
                   "{user} got {status} in {ms} ms (cached: {cached})",
                   "user"_a = n.user, "status"_a = n.status, "ms"_a = n.ms,
                   "cached"_a = n.cached);
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  });
}

void BM_Front_Named4(benchmark::State& state) {
  Named n;
  using namespace fmt::literals;
  sinks::RecordLogger logger("bench", {std::make_shared<NullRecordSink>()});
  measure(state, [&] {
    format::info(logger, "{user} got {status} in {ms} ms (cached: {cached})",
                 "user"_a = n.user, "status"_a = n.status, "ms"_a = n.ms,
                 "cached"_a = n.cached);
  });
}

BENCHMARK(BM_MultiSinkLogger_File);
BENCHMARK(BM_RecordLogger_File);
BENCHMARK(BM_Baseline_Json4);
BENCHMARK(BM_JsonLayout_Json4);
BENCHMARK(BM_PatternLayout_Plain);
BENCHMARK(BM_PatternLayout_Specs);
BENCHMARK(BM_Baseline_Named4);
BENCHMARK(BM_Front_Named4);

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
