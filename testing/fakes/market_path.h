// The made-up market the fake brokers' programs show (fake-kite's model, fake-fyers): pure
// functions of a seed and of time, so that every program, every call and every test sees the
// same prices at the same instant.
//   - An index wanders around its base as a sum of slow waves with phases of its own (bounded,
//     so a chain's strikes stay around its spot) plus a small jitter that changes every 250 ms.
//   - An option is worth its Black-Scholes value of the spot, with a volatility smile that rises
//     away from the money, rounded to the 0.05 tick and at least one tick before its expiry.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace testing::fakes::market_path {

inline constexpr std::int64_t kSlotMillis = 250;  // the jitter's step: a new price every tick
inline constexpr double kSecondsPerYear = 31'536'000.0;
inline constexpr double kRate = 0.06;

// A 64-bit hash of `x`, and of two values.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  return mix(a ^ mix(b));
}
// A uniform number in [0, 1) from a hash.
inline double unit(std::uint64_t h) {
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

inline double round_to(double v, double step) {
  const double r = std::round(v / step) * step;
  return std::round(r * 100.0) / 100.0;  // no 24000.000000004 on the wire
}

// One wave of an index's wander: its period and its share of the spot.
struct Wave {
  std::int64_t period_ms;
  double amplitude;
};
inline constexpr std::array<Wave, 7> kWaves{{{300'000, 0.0004},
                                             {1'100'000, 0.0007},
                                             {3'700'000, 0.0013},
                                             {13'000'000, 0.0020},
                                             {50'000'000, 0.0030},
                                             {190'000'000, 0.0045},
                                             {700'000'000, 0.0050}}};
inline constexpr double kJitter = 0.00006;

// One index's path: the level it wanders around, how far (relative to the indices'), and the
// seed of its phases and jitter.
struct IndexPath {
  double base = 0;
  double scale = 1.0;
  std::uint64_t seed = 0;
  std::array<double, kWaves.size()> phases{};

  IndexPath() = default;
  IndexPath(double base_level, double wander, std::uint64_t path_seed)
      : base(base_level), scale(wander), seed(path_seed) {
    for (std::size_t w = 0; w < kWaves.size(); ++w) {
      phases[w] = 2 * std::numbers::pi * unit(mix(seed, w));
    }
  }

  // The level at `ms` (Unix milliseconds), on the 0.05 tick.
  [[nodiscard]] double at(std::int64_t ms) const {
    double x = 0;
    for (std::size_t w = 0; w < kWaves.size(); ++w) {
      const double cycle = static_cast<double>(((ms % kWaves[w].period_ms) + kWaves[w].period_ms) %
                                               kWaves[w].period_ms) /
                           static_cast<double>(kWaves[w].period_ms);
      x += kWaves[w].amplitude * std::sin(2 * std::numbers::pi * cycle + phases[w]);
    }
    const auto slot = static_cast<std::uint64_t>(ms / kSlotMillis);
    x += kJitter * (2 * unit(mix(seed, slot)) - 1);
    return round_to(base * std::exp(scale * x), 0.05);
  }
};

inline double normal_cdf(double x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

inline double black_scholes(double s, double k, double t, double r, double sigma, bool put) {
  if (!(t > 0) || !(sigma > 0)) return std::max(put ? k - s : s - k, 0.0);
  const double sq = sigma * std::sqrt(t);
  const double d1 = (std::log(s / k) + (r + 0.5 * sigma * sigma) * t) / sq;
  const double d2 = d1 - sq;
  const double disc = k * std::exp(-r * t);
  if (put) return disc * normal_cdf(-d2) - s * normal_cdf(-d1);
  return s * normal_cdf(d1) - disc * normal_cdf(d2);
}

// The volatility of a strike when the spot is `spot`: the underlying's `level`, breathing over
// two hours, on a smile that rises away from the money.
inline double smile_volatility(double level, double strike, double spot, std::int64_t ms) {
  const double cycle = static_cast<double>(ms % 7'200'000) / 7'200'000.0;
  const double at_money = level * (1 + 0.05 * std::sin(2 * std::numbers::pi * cycle));
  const double m = std::log(strike / spot);
  return std::clamp(at_money * (1 - 1.5 * m + 30 * m * m), 0.05, 1.5);
}

// An option's value on the tick, `years` before its expiry (at least one tick until then).
inline double option_value(double spot, double strike, double years, double sigma, bool put) {
  const double v = black_scholes(spot, strike, years, kRate, sigma, put);
  if (!(years > 0)) return round_to(v, 0.05);
  return std::max(round_to(v, 0.05), 0.05);
}

}  // namespace testing::fakes::market_path
