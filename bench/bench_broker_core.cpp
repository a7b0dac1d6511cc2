// Broker core hot paths: the option-chain fan-out solves one implied volatility per option tick,
// and the payoff route prices every leg at every grid point.
#include "broker-core/src/payoff/payoff.h"
#include "broker-core/src/payoff/pricing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace broker_core::payoff;

struct Quote {
  double price, spot, strike, years;
  bool put;
};

// Out-of-the-money quotes of an index at 22,500 with strikes `lo`..`hi` away from the spot.
std::vector<Quote> quotes(double lo, double hi) {
  std::vector<Quote> out;
  const double spot = 22500;
  for (int i = 0; i < 64; ++i) {
    // Dividing by 63 makes both ends count: i = 0 gives lo and i = 63 gives hi. With hi = 0.02 the
    // last call strike is 22,950 and the last put strike 22,050.
    const double away = lo + (hi - lo) * i / 63.0;
    for (bool put : {false, true}) {
      const double strike = put ? spot * (1 - away) : spot * (1 + away);
      // Expiry runs from 2 to 29 days and volatility from 0.11 to 0.188; the cycles of 28 and 40
      // differ, so no pairing repeats within the 64 steps.
      const double years = (2 + i % 28) / 365.0;
      const double sigma = 0.11 + 0.002 * (i % 40);
      const double price = black_scholes_price(spot, strike, years, 0, sigma, put);
      if (price >= 0.05) out.push_back({price, spot, strike, years, put});  // one tick or more
    }
  }
  return out;
}

// Cycles through the quotes by index modulo size, so qs must not be empty.
void solve(benchmark::State& state, const std::vector<Quote>& qs) {
  std::size_t i = 0, solved = 0;
  for (auto _ : state) {
    const Quote& q = qs[i++ % qs.size()];
    auto iv = implied_volatility(q.price, q.spot, q.strike, q.years, 0, q.put);
    solved += iv.has_value();
    benchmark::DoNotOptimize(iv);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["solved_fraction"] =
      static_cast<double>(solved) / static_cast<double>(state.iterations());
}

void BM_ImpliedVolatilityNearTheMoney(benchmark::State& state) {
  // Static, so the quotes are built once even though the library may call this function several
  // times while it settles the iteration count.
  static const auto qs = quotes(0.0, 0.02);
  solve(state, qs);
}
BENCHMARK(BM_ImpliedVolatilityNearTheMoney);

void BM_ImpliedVolatilityFarFromTheMoney(benchmark::State& state) {
  static const auto qs = quotes(0.05, 0.15);
  solve(state, qs);
}
BENCHMARK(BM_ImpliedVolatilityFarFromTheMoney);

void BM_Payoff100Legs2000Intervals(benchmark::State& state) {
  using namespace std::chrono;
  // 10:00 UTC is 15:30 in India. The ten days back to now match the 10 / 365.0 used to price each
  // leg below.
  const auto expiry = sys_days(year{2025} / 3 / 27) + hours(10);
  const foundation::runtime::SystemTime now = expiry - hours(24 * 10);
  const double spot = 22500;
  PayoffRequest req;
  req.spot = spot;
  req.underlying = "NIFTY";
  req.expiry = "2025-03-27";
  req.intervals = 2000;
  for (int i = 0; i < 100; ++i) {
    PayoffPosition p;
    p.kind = i % 2 ? LegKind::Pe : LegKind::Ce;
    // Integer division gives each call and the put after it one strike: legs 0 and 1 get 21,500,
    // legs 98 and 99 get 26,400.
    p.strike = 21500 + 50.0 * (i / 2) * 2;
    p.symbol = "NIFTY25MAR" + std::to_string(static_cast<int>(p.strike)) + (i % 2 ? "PE" : "CE");
    p.expiry = "2025-03-27";
    // Every third leg, from leg 0, is short 150; the others are long 75.
    p.net_qty = i % 3 ? 75 : -150;
    p.multiplier = 1;
    p.lot_size = 75;
    p.avg_price = 100;
    p.quote = black_scholes_price(spot, p.strike, 10 / 365.0, 0, 0.13, i % 2 == 1);
    req.positions.push_back(p);
  }
  for (auto _ : state) {
    auto r = compute_payoff(req, now);
    // 2,000 intervals have 2,001 end points, so a shorter curve counts as a failure.
    if (!r || r->today_payoff.size() < 2001) state.SkipWithError("payoff failed");
    benchmark::DoNotOptimize(r);
  }
  // One item is a whole payoff request, not a leg or a grid point.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Payoff100Legs2000Intervals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
