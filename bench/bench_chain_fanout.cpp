// Ticks through the whole option-chain fan-out: quote cache, `market_data`, the chain delta with
// its implied volatility and Greeks, open interest, and the ATM strike, synthetic futures and
// straddle tracking, on one thread.
//
// The chain is 4 underlyings x 2 expiries x 80 strikes (1,280 option legs, all followed and
// centred), beside 100,000 other master rows (the tick path must not scan them). Every leg and
// index starts with a fresh price; each tick lands on a random leg with a price a few ticks away
// from its last. A market-stream receiver is subscribed, so every event is built and sent.
//
// Reported: ticks per second; the cost per tick in microseconds (median and 99th percentile);
// heap allocations per tick (all of them, the outgoing events' included).
#include "bench/allocation_count.h"
#include "bench/percentiles.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/market/fanout.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/ticker_session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace zm = zerodha_backend::market;
using zerodha_backend::app::MasterInstrument;
using zerodha_backend::app::SubscriptionSelection;

struct Leg {
  std::uint32_t token;
  double price;
};

struct Fixture {
  Fixture() {
    const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"};
    const char* symbols[] = {"NIFTY 50", "NIFTY BANK", "NIFTY FIN SERVICE", "NIFTY MID SELECT"};
    const double spots[] = {22000, 48000, 21000, 11000};
    const double steps[] = {50, 100, 50, 25};
    const char* expiries[] = {"2026-12-24", "2026-12-31"};
    std::vector<MasterInstrument> rows;
    std::uint32_t token = 1'000'000;
    for (int u = 0; u < 4; ++u) {
      MasterInstrument index;
      index.instrument_token = 256265 + static_cast<std::uint32_t>(u) * 256;
      index.tradingsymbol = symbols[u];
      index.name = symbols[u];
      index.segment = "INDICES";
      index.exchange = "NSE";
      rows.push_back(index);
      indices.push_back({index.instrument_token, spots[u]});
    }
    for (int u = 0; u < 4; ++u) {
      for (const char* expiry : expiries) {
        for (int i = -40; i < 40; ++i) {
          const double k = spots[u] + steps[u] * i;
          for (const char* type : {"CE", "PE"}) {
            MasterInstrument r;
            r.instrument_token = token++;
            r.name = names[u];
            r.tradingsymbol = std::string(names[u]) + expiry + std::to_string(int(k)) + type;
            r.expiry = expiry;
            r.strike = k;
            r.instrument_type = type;
            r.segment = "NFO-OPT";
            r.exchange = "NFO";
            r.lot_size = 75;
            r.tick_size = 0.05;
            rows.push_back(r);
            const double t = (std::string(expiry) == "2026-12-24" ? 8.5 : 15.5) / 365.0;
            const double p = broker_core::payoff::black_scholes_price(
                spots[u], k, t, 0.06, 0.14 + 0.0004 * std::abs(i), type[0] == 'P');
            legs.push_back({r.instrument_token, std::max(0.05, std::round(p * 20) / 20)});
          }
        }
        selections.push_back({names[u], expiry, "NFO", std::nullopt, std::nullopt});
      }
    }
    // Other instruments: stock futures the tick path must never walk.
    for (int i = 0; i < 100'000; ++i) {
      MasterInstrument r;
      r.instrument_token = 5'000'000 + static_cast<std::uint32_t>(i);
      r.name = "NIFTY";
      r.tradingsymbol = "X" + std::to_string(i);
      r.expiry = "2027-01-28";
      r.instrument_type = "FUT";
      r.segment = "NFO-FUT";
      r.exchange = "NFO";
      rows.push_back(r);
    }

    zerodha_backend::app::ZerodhaSettings settings;
    settings.interest_rate = 0.06;
    state = zerodha_backend::app::new_zerodha_state(settings, std::move(rows), {},
                                                    rt::CancellationToken{});
    state.clock = clock;
    state.market_data = std::make_shared<zm::MarketDataState>(clock);
    receiver = state.market_events.subscribe();
    std::map<std::string, double> centre;
    for (int u = 0; u < 4; ++u) centre[names[u]] = spots[u];
    {
      std::shared_lock master(state.instruments->mu);
      std::lock_guard subs(state.subscriptions->mu);
      auto applied = zm::apply_selections(state.subscriptions->value, selections,
                                          state.instruments->value, centre);
      if (!applied) std::abort();
    }
    std::lock_guard lk(state.market_data->mu);
    for (const auto& l : indices) state.market_data->quotes.store_tick(tick(l.token, l.price));
    for (const auto& l : legs) state.market_data->quotes.store_tick(tick(l.token, l.price));
  }

  static zm::Tick tick(std::uint32_t token, double price) {
    zm::Tick t;
    t.instrument_token = token;
    t.last_price = price;
    t.tradable = true;
    t.mode = zm::TickMode::Full;
    t.volume = 1000;
    t.oi = 50000;
    for (int i = 0; i < 5; ++i) {
      (void)t.buy.push_back({100, price - 0.05 * (i + 1), 3});
      (void)t.sell.push_back({100, price + 0.05 * (i + 1), 3});
    }
    return t;
  }

  // 2026-12-16 10:00 IST.
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(*foundation::time::parse_rfc3339("2026-12-16T04:30:00Z"));
  zerodha_backend::app::ZerodhaState state;
  zerodha_backend::module_events::EventReceiver receiver;
  std::vector<Leg> indices;
  std::vector<Leg> legs;
  std::vector<SubscriptionSelection> selections;
};

void BM_ChainFanout(benchmark::State& bench) {
  Fixture f;
  std::mt19937 gen(42);
  std::uniform_int_distribution<std::size_t> pick(0, f.legs.size() - 1);
  std::uniform_int_distribution<int> move(-3, 3);
  // The tick stream, made before the clock starts.
  std::vector<zm::Tick> ticks;
  ticks.reserve(1 << 16);
  for (std::size_t i = 0; i < ticks.capacity(); ++i) {
    Leg& l = f.legs[pick(gen)];
    l.price = std::max(0.05, l.price + 0.05 * move(gen));
    ticks.push_back(Fixture::tick(l.token, l.price));
  }
  // One pass first: the index tables are built on the first tick after a master change.
  zm::publish_market_updates(f.state, ticks[0]);

  std::vector<double> micros;
  micros.reserve(1 << 20);
  std::uint64_t allocations = 0;
  std::size_t n = 0;
  for (auto _ : bench) {
    const zm::Tick& t = ticks[n++ & (ticks.size() - 1)];
    const std::uint64_t before = bench_support::allocations();
    const auto start = std::chrono::steady_clock::now();
    zm::publish_market_updates(f.state, t);
    const auto end = std::chrono::steady_clock::now();
    allocations += bench_support::allocations() - before;
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
  bench_support::report_median_p99_us(bench, micros);
  bench.counters["allocs_per_tick"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(std::max<std::size_t>(n, 1)));
}
BENCHMARK(BM_ChainFanout)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
