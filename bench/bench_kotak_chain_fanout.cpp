// Option ticks through the Kotak back end's feed events on one thread: the chain leg looked up in
// the market state's shared chain snapshot, the leg's implied volatility and Greeks with their
// fallbacks, the "option_chain_delta", "oi_update" and "market_data" events built and sent on the
// market channel, which has one subscriber.
//
// The selected chain is NIFTY at one expiry with 100 strikes (200 legs) around a spot of 24,000;
// every leg starts at its Black-Scholes price at 15% volatility, and each tick lands on a random
// leg at a random price near its last. The message is recorded in the market state first, as the
// feed consumer does.
//
// Reported: option ticks per second; the cost per tick in microseconds (median and 99th
// percentile); and the time to build the "option_chain_snapshot" event of the same chain.
//
// Pin it to one core for the figures: taskset -c 7 build/default/bench/bench_kotak_chain_fanout
#include "bench/percentiles.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/runtime/clock.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace bc = revud_iri_diradad::market::broadcast;
namespace proto = revud_iri_diradad::market::feed::protocol;
namespace me = revud_iri_diradad::module_events;
using namespace std::chrono;

constexpr int kStrikes = 100;
constexpr double kSpot = 24000.0;

struct Leg {
  std::string token;
  double price = 0.0;
};

struct Fixture {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(
      rt::SystemTime(sys_days(year(2025) / March / 10) + hours(5)));
  std::shared_ptr<bc::KotakMarketState> state = std::make_shared<bc::KotakMarketState>(clock);
  me::ModuleChannel channel = me::new_kotak_module_channel();
  me::ModuleReceiver receiver = channel.subscribe();
  std::vector<Leg> legs;

  Fixture() {
    std::vector<bc::KotakInstrument> rows;
    const double years = (17 * 86400 + 5 * 3600) / 31'557'600.0;
    for (int i = 0; i < kStrikes; ++i) {
      const double strike = kSpot - 50.0 * (kStrikes / 2) + 50.0 * i;
      for (const char* type : {"CE", "PE"}) {
        bc::KotakInstrument leg;
        leg.instrument_token = std::to_string(40000 + 2 * i + (type[0] == 'P'));
        leg.exchange_segment = "nse_fo";
        leg.trading_symbol = "NIFTY27MAR2025" + std::string(type) + std::to_string(int(strike));
        leg.instrument_name = "NIFTY";
        leg.option_type = type;
        leg.strike_price = strike;
        leg.expiry = "27MAR2025";
        rows.push_back(leg);
        const double price = std::max(0.05, broker_core::payoff::black_scholes_price(
                                                kSpot, strike, years, 0.06, 0.15, type[0] == 'P'));
        legs.push_back({leg.instrument_token, price});
        state->kotak_record_quote("nse_fo", leg.instrument_token, price);
      }
    }
    state->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(std::move(rows)));
    state->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
    state->kotak_record_quote("nse_cm", "Nifty 50", kSpot);
  }
};

void BM_KotakChainFanout(benchmark::State& bench) {
  Fixture f;
  std::mt19937 gen(42);
  std::uniform_int_distribution<std::size_t> pick(0, f.legs.size() - 1);
  std::uniform_real_distribution<double> move(-0.02, 0.02);
  std::vector<proto::SFeedMessage> ticks;
  ticks.reserve(1 << 16);
  for (std::size_t i = 0; i < ticks.capacity(); ++i) {
    Leg& l = f.legs[pick(gen)];
    l.price = std::max(0.05, l.price * (1.0 + move(gen)));
    proto::Quote q;
    q.exchange_segment = "nse_fo";
    q.token = l.token;
    q.level = 4;
    q.ltp = l.price;
    q.open = q.high = q.low = q.close = l.price;
    q.volume = static_cast<std::int64_t>(i);
    q.open_interest = 100000;
    q.last_trade_time = 1741582800 + static_cast<std::int64_t>(i);
    ticks.emplace_back(std::move(q));
  }

  std::vector<double> micros;
  micros.reserve(1 << 20);
  std::size_t n = 0;
  for (auto _ : bench) {
    const auto& t = ticks[n++ & (ticks.size() - 1)];
    const auto start = steady_clock::now();
    f.state->kotak_record_feed_message(t);
    bc::kotak_publish_feed_updates(*f.state, t, f.channel);
    const auto end = steady_clock::now();
    if (micros.size() < micros.capacity()) {
      micros.push_back(duration<double, std::micro>(end - start).count());
    }
    // The subscriber keeps up, so the channel's slots are released as a client would.
    while (f.receiver.try_recv()) {
    }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
  bench_support::report_median_p99_us(bench, micros);
}
BENCHMARK(BM_KotakChainFanout)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

void BM_KotakChainSnapshot(benchmark::State& bench) {
  Fixture f;
  for (auto _ : bench) {
    auto event = bc::kotak_chain_snapshot_event(*f.state);
    benchmark::DoNotOptimize(event.get());
  }
}
BENCHMARK(BM_KotakChainSnapshot)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
