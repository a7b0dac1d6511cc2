// The delay from each slot the order limiter granted to that request's arrival at a fake broker,
// for the benchmarks that run a whole order batch under the limiter's real pacing.
//
// `GrantSampler` reads the limiter's grant log on a thread of its own every 20 ms while the batch
// runs: the log keeps only the last second's grants, so one read at the end would miss most.
// `report_slot_to_wire` matches the grants, oldest first, with the fake's arrival instants,
// earliest first, and sets the counters `grants`, `slot_to_wire_median_us` and
// `slot_to_wire_p99_us`, and the same apart for the first second's ten requests (where a client
// opens its connections) and the others: `slot_to_wire_first_10_median_us`,
// `slot_to_wire_warm_median_us`, `slot_to_wire_warm_p99_us`. `report_wall_against_floor` sets
// `wall_s`, `floor_s` and `over_floor_pct`.
//
// Thread safety: a GrantSampler is used by the thread that made it; the functions are plain.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace bench_support {

using GrantTime = broker_core::limiter::RateLimiter::TimePoint;

// Samples `limiter`'s grants from its construction until finish().
class GrantSampler {
 public:
  explicit GrantSampler(broker_core::limiter::RateLimiter limiter)
      : limiter_(std::move(limiter)), thread_([this] {
          while (sampling_) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~GrantSampler() { stop(); }
  GrantSampler(const GrantSampler&) = delete;
  GrantSampler& operator=(const GrantSampler&) = delete;

  // Stops sampling, reads the log a last time and yields every grant seen (each instant once).
  [[nodiscard]] std::set<GrantTime> finish() {
    stop();
    take();
    std::lock_guard lk(mu_);
    return grants_;
  }

 private:
  void take() {
    for (auto t : limiter_.granted()) {
      std::lock_guard lk(mu_);
      grants_.insert(t);
    }
  }
  void stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
  }

  broker_core::limiter::RateLimiter limiter_;
  std::mutex mu_;
  std::set<GrantTime> grants_;
  std::atomic<bool> sampling_{true};
  std::thread thread_;  // last: it starts reading the members above at once
};

// The sample nearest to rank q x (n - 1), 0 without samples.
inline double nearest_rank(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `grants` matched in order with `arrivals` (sorted here); the counters above.
inline void report_slot_to_wire(benchmark::State& bench, const std::set<GrantTime>& grants,
                                std::vector<GrantTime> arrivals) {
  std::sort(arrivals.begin(), arrivals.end());
  std::vector<double> delays;
  std::size_t i = 0;
  for (auto g : grants) {
    if (i >= arrivals.size()) break;
    delays.push_back(std::chrono::duration<double, std::micro>(arrivals[i++] - g).count());
  }
  bench.counters["grants"] = static_cast<double>(grants.size());
  bench.counters["slot_to_wire_median_us"] = nearest_rank(delays, 0.5);
  bench.counters["slot_to_wire_p99_us"] = nearest_rank(delays, 0.99);
  const auto first =
      delays.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, delays.size()));
  const std::vector<double> cold(delays.begin(), first);
  const std::vector<double> warm(first, delays.end());
  bench.counters["slot_to_wire_first_10_median_us"] = nearest_rank(cold, 0.5);
  bench.counters["slot_to_wire_warm_median_us"] = nearest_rank(warm, 0.5);
  bench.counters["slot_to_wire_warm_p99_us"] = nearest_rank(warm, 0.99);
}

// The batch's wall time beside the earliest it could end under the limiter's pacing.
inline void report_wall_against_floor(benchmark::State& bench,
                                      std::chrono::steady_clock::duration wall, double floor_s) {
  const double wall_s = std::chrono::duration<double>(wall).count();
  bench.counters["wall_s"] = wall_s;
  bench.counters["floor_s"] = floor_s;
  bench.counters["over_floor_pct"] = (wall_s / floor_s - 1.0) * 100.0;
}

}  // namespace bench_support
