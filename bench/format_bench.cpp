// Benchmarks of the {fmt} front-end, each beside the least the same job can
// cost written out by hand, so the report reads as a ratio; bench/ratios.py
// prints the ratios. Every benchmark reports the global operator new calls
// per iteration, which must stay at zero.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baseline.h"
#include "measure.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/format/log.h"

namespace tavik::common::bench {
namespace {

// A multi-sink logger at its initial Info level over one sink that drops the
// text, reached only through the interface, as a caller holding an ILogger&
// would reach it.
struct Setup {
  Setup()
      : owner(std::make_unique<MultiSinkLogger>(
            MultiSinkLogger::SinkList{std::make_shared<NullSink>()})),
        logger(owner.get()) {
    benchmark::DoNotOptimize(logger);  // hide the dynamic type
  }
  std::unique_ptr<MultiSinkLogger> owner;
  ILogger* logger;
  std::string_view name = "alice";
  std::string address = "192.168.100.200";
  double ms = 12.5;
  int attempt = 3;
};

// What the front-end does, by hand: check the level, format into a buffer on
// the stack, hand the text over once.
void byHand(Setup& s, LogLevel level) {
  if (static_cast<std::int32_t>(level) <
      static_cast<std::int32_t>(s.logger->getLevel())) {
    return;
  }
  fmt::basic_memory_buffer<char, format::kInlineBufferSize> buffer;
  fmt::format_to(fmt::appender(buffer),
                 "user {} logged in from {} after {} ms, attempt {}", s.name,
                 s.address, s.ms, s.attempt);
  s.logger->log(level, std::string_view(buffer.data(), buffer.size()));
}

void BM_Baseline_Off(benchmark::State& state) {
  Setup s;
  measure(state, [&] {
    if (static_cast<std::int32_t>(LogLevel::Debug) >=
        static_cast<std::int32_t>(s.logger->getLevel())) {
      byHand(s, LogLevel::Debug);
    }
  });
}

void BM_Format_Off_Function(benchmark::State& state) {
  Setup s;
  measure(state, [&] {
    format::debug(*s.logger,
                  "user {} logged in from {} after {} ms, attempt {}", s.name,
                  s.address, s.ms, s.attempt);
  });
}

void BM_Format_Off_Macro(benchmark::State& state) {
  Setup s;
  measure(state, [&] {
    TAVIK_DEBUG(s.logger, "user {} logged in from {} after {} ms, attempt {}",
                s.name, s.address, s.ms, s.attempt);
  });
}

void BM_Baseline_On(benchmark::State& state) {
  Setup s;
  measure(state, [&] { byHand(s, LogLevel::Info); });
}

void BM_Format_On_Function(benchmark::State& state) {
  Setup s;
  measure(state, [&] {
    format::info(*s.logger, "user {} logged in from {} after {} ms, attempt {}",
                 s.name, s.address, s.ms, s.attempt);
  });
}

void BM_Format_On_Macro(benchmark::State& state) {
  Setup s;
  measure(state, [&] {
    TAVIK_INFO(s.logger, "user {} logged in from {} after {} ms, attempt {}",
               s.name, s.address, s.ms, s.attempt);
  });
}

BENCHMARK(BM_Baseline_Off);
BENCHMARK(BM_Format_Off_Function);
BENCHMARK(BM_Format_Off_Macro);
BENCHMARK(BM_Baseline_On);
BENCHMARK(BM_Format_On_Function);
BENCHMARK(BM_Format_On_Macro);

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
