// What the Kotak delay benchmarks share: sequenced quote frames sent by a fake SFeed at a steady
// rate (each price, in paise, is 100 + its sequence number), the sequence read back from a
// `market_data` price, and the delay figures.
#pragma once

#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace kotak_bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Sends sent.size() quotes `gap` apart from `begun`, noting each send's instant in `sent`.
inline void send_sequenced_quotes(testing::fakes::kotak::FakeSfeed& feed,
                                  std::vector<std::chrono::steady_clock::time_point>& sent,
                                  std::chrono::steady_clock::time_point begun,
                                  std::chrono::steady_clock::duration gap) {
  namespace frames = testing::fakes::kotak::sfeed;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::this_thread::sleep_until(begun + static_cast<long>(i) * gap);
    frames::RawQuote q;
    q.segment = 1;
    q.token = 1000 + static_cast<std::uint32_t>(i % 50);
    q.ltp = static_cast<std::uint32_t>(100 + i);  // the sequence, in paise
    q.volume = 10;
    q.last_trade_time = 1'772'680'500 + static_cast<std::int64_t>(i);
    sent[i] = std::chrono::steady_clock::now();
    feed.push_binary(frames::quote_frame(q));
  }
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

}  // namespace kotak_bench
