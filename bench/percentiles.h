// The median and 99th percentile of timed samples, for the benchmarks that report the cost of one
// operation as `median_us` and `p99_us`.
//
// Thread safety: plain functions over the caller's samples.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_support {

// Sorts `micros` (one sample per operation, in microseconds) and sets the counters `median_us`
// and `p99_us`: the samples at floor(q x (n - 1)), 0 without samples.
inline void report_median_p99_us(benchmark::State& bench, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  bench.counters["median_us"] = at(0.5);
  bench.counters["p99_us"] = at(0.99);
}

}  // namespace bench_support
