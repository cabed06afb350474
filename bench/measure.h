#ifndef TAVIK_COMMON_BENCH_MEASURE_H
#define TAVIK_COMMON_BENCH_MEASURE_H

#include <benchmark/benchmark.h>

#include <cstddef>

#include "allocation_counter.h"

namespace tavik::common::bench {

// Reports global operator new calls per iteration as the "allocs" counter,
// which bench/ratios.py requires to be zero.
inline void reportAllocations(benchmark::State& state,
                              std::size_t allocations) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// Runs body once per iteration and reports its allocations.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
  const std::size_t before = testing::allocationCount();
  for (auto _ : state) {
    body();
  }
  reportAllocations(state, testing::allocationCount() - before);
}

}  // namespace tavik::common::bench

#endif  // TAVIK_COMMON_BENCH_MEASURE_H
