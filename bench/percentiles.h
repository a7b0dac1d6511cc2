// The median and 99th percentile of timed samples, for the benchmarks that report the cost of one
// operation as `median_us` and `p99_us`.
//
// Thread safety: plain functions over the caller's samples.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench_support {

// The sample at floor(q x (n - 1)) of sorted samples, 0 without samples.
inline double sorted_percentile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
}

// Sorts `micros` (one sample per operation, in microseconds) and sets the counters `median_us`
// and `p99_us`.
inline void report_median_p99_us(benchmark::State& bench, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  bench.counters["median_us"] = sorted_percentile(micros, 0.5);
  bench.counters["p99_us"] = sorted_percentile(micros, 0.99);
}

// The same for one of several timed quantities of a benchmark: `<name>_median_us`,
// `<name>_p99_us` and `<name>_max_us`.
inline void report_percentiles_us(benchmark::State& bench, const std::string& name,
                                  std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  bench.counters[name + "_median_us"] = sorted_percentile(micros, 0.5);
  bench.counters[name + "_p99_us"] = sorted_percentile(micros, 0.99);
  bench.counters[name + "_max_us"] = sorted_percentile(micros, 1.0);
}

}  // namespace bench_support
