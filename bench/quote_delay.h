// What the feed-to-front-door delay benchmarks share: each quote's price, in paise, is 100 + its
// sequence number, read back from a `market_data` price; the delay figures as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace quote_delay {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The sequence number of a `market_data` price, or -1 outside [0, count).
inline int quote_sequence(double price, std::size_t count) {
  const auto seq = static_cast<long>(std::lround(price * 100.0)) - 100;
  return seq >= 0 && static_cast<std::size_t>(seq) < count ? static_cast<int>(seq) : -1;
}

inline void report_delays(benchmark::State& st, const std::vector<double>& delays_us,
                          std::chrono::steady_clock::time_point begun,
                          std::chrono::steady_clock::time_point last_seen) {
  const double seconds = std::chrono::duration<double>(last_seen - begun).count();
  st.counters["received"] = static_cast<double>(delays_us.size());
  st.counters["delay_median_us"] = percentile(delays_us, 0.5);
  st.counters["delay_p99_us"] = percentile(delays_us, 0.99);
  st.counters["delay_max_us"] = percentile(delays_us, 1.0);
  st.counters["messages_per_s"] = seconds > 0 ? static_cast<double>(delays_us.size()) / seconds : 0;
}

}  // namespace quote_delay
