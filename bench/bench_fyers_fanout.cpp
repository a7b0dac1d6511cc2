// The Fyers market data path on one thread, over a state with a 150,000-record catalog from the
// fake symbol masters plus 12 NIFTY-style chains of 100 strikes (both legs), one subscribed
// market-stream receiver (every event is built and sent) and the real chart recorder on a
// charts.sqlite in a folder beside the build folder (this machine's disk):
//   - BM_FyersPublishTicks: option updates through fyers_publish_ticks, each on a random leg a
//     few ticks from its last price (a full update with five levels a side every tenth): ticks
//     per second, median and 99th percentile per tick, heap allocations per tick, and the chart
//     records the recorder had to drop (it is not the subject here; past its rate it drops);
//   - BM_FyersChainAnalytics: one fyers_publish_chain_analytics over the 12 chains and a pinned
//     contract's chain, every leg and index quoted fresh, with the longest hold of the
//     quote-cache lock (the catalog lock is held only to copy its pointer);
//   - BM_FyersTickRecorder: the recorder behind the fan-out at 5,000 priced updates a second for
//     10 s, and BM_FyersTickRecorderBurst: 20,000 updates within one second (and
//     BM_FyersTickRecorderBurstSpread: the same 20,000 spread evenly over it), all over a store
//     already at its 1,000,000 rows: records written per second and records lost.
//
// Pin it for the figures, beside the other back ends' fan-outs. The tick path runs on one core
// with the recorder's threads beside it, as in the program: given two cores, the publishing
// thread keeps the last to itself (publisher_core.h):
//   taskset -c 6,7 build/default/bench/bench_fyers_fanout
//   taskset -c 7 build/default/bench/bench_chain_fanout
//   taskset -c 7 build/default/bench/bench_kotak_chain_fanout
#include "bench/allocation_count.h"
#include "bench/chart_fill.h"
#include "bench/percentiles.h"
#include "bench/publisher_core.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/feed/chains.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/events.h"
#include "fyers-backend/src/market/symbol_master.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include "foundation/src/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fm = fyers_backend::market;
namespace fs_state = fyers_backend::state;
namespace rt = foundation::runtime;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using fyers_backend::market::Instrument;

constexpr std::size_t kGenerated = 150'000;
constexpr std::size_t kChains = 12;
constexpr std::size_t kStrikes = 100;
constexpr std::uint32_t kIndexToken = 4'000'000'000u;
constexpr std::uint32_t kLegTokens = 4'000'100'000u;
constexpr const char* kUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                        "MIDCPNIFTY", "SENSEX",    "BANKEX"};

std::string chain_expiry(std::size_t chain) {
  return chain < 6 ? "2027-01-28" : "2027-02-25";
}
double chain_strike(std::size_t chain, std::size_t s) {
  return 20000.0 + 100.0 * static_cast<double>(chain % 6) + 50.0 * static_cast<double>(s);
}
std::uint32_t leg_token(std::size_t chain, std::size_t s, bool put) {
  return kLegTokens + static_cast<std::uint32_t>(chain * 1000 + s * 2 + (put ? 1 : 0));
}

Instrument record(std::uint32_t token, std::string underlying, std::string segment) {
  Instrument in;
  in.token = token;
  in.security = token % 100'000'000;
  in.segment = std::move(segment);
  in.exchange = "NSE";
  in.underlying = std::move(underlying);
  in.symbol = "NSE:" + in.underlying + std::to_string(token);
  in.lot = 75;
  in.tick = 0.05;
  in.fy_token = "1011" + std::to_string(token);
  return in;
}

// The generated masters' records with the six indices and the 12 chains' legs spread among them.
std::vector<Instrument> bench_catalog() {
  testing::fakes::fyers::MasterOptions options;
  options.records = kGenerated;
  std::vector<Instrument> generated;
  for (const auto& master : testing::fakes::fyers::generate_symbol_masters(options)) {
    auto parsed = fm::fyers_parse_symbol_master(master.json);
    if (!parsed) std::abort();
    generated.insert(generated.end(), parsed->begin(), parsed->end());
  }
  std::vector<Instrument> added;
  for (std::size_t u = 0; u < 6; ++u) {
    Instrument in = record(kIndexToken + static_cast<std::uint32_t>(u), kUnderlyings[u], "IDX_I");
    in.kind = "INDEX";
    added.push_back(in);
  }
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t s = 0; s < kStrikes; ++s) {
      for (const bool put : {false, true}) {
        Instrument in = record(leg_token(c, s, put), kUnderlyings[c % 6], "NSE_FO");
        in.exchange = "NFO";
        in.kind = "OPT";
        in.expiry = chain_expiry(c);
        in.strike = chain_strike(c, s);
        in.option = put ? "PE" : "CE";
        added.push_back(in);
      }
    }
  }
  std::vector<Instrument> out;
  out.reserve(generated.size() + added.size());
  const std::size_t every = generated.size() / added.size();
  std::size_t next = 0;
  for (std::size_t i = 0; i < generated.size(); ++i) {
    out.push_back(std::move(generated[i]));
    if (i % every == 0 && next < added.size()) out.push_back(added[next++]);
  }
  while (next < added.size()) out.push_back(added[next++]);
  return out;
}

// A Fyers state in a folder of its own: the bench catalog, the 12 chains subscribed, the chart
// recorder running and one market-stream receiver.
struct FanoutRig {
  std::filesystem::path dir;
  rt::Runtime runtime{2};
  rt::CancellationToken stop;
  rt::TaskGroup tasks;
  std::shared_ptr<fs_state::FyersState> state;
  std::optional<broker_core::events::EventReceiver> receiver;

  template <class Prepare>
  FanoutRig(std::string_view name, Prepare&& prepare) : dir(bench_support::make_scratch_dir(name)) {
    prepare(dir);
    auto client = fs_state::build_fyers_client(fyers_backend::lib::FyersSettings{},
                                               broker_core::limiter::RateLimiter(stop), stop);
    auto store = broker_core::charts::open_chart_store(
        dir / std::string(broker_core::charts::kChartStoreFile));
    if (!client || !store) std::abort();
    state = fs_state::new_fyers_state(fs_state::FyersStateParts(
        std::move(*client), *store, broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks, stop, std::chrono::seconds(1)),
        rt::system_clock()));
    state->chart_recorder =
        broker_core::charts::spawn_chart_recorder(*store, stop, runtime.executor());
    fs_state::fyers_install_catalog(*state, fs_state::fyers_build_catalog(bench_catalog()));
    {
      std::lock_guard lock(state->chain_subscriptions_mu);
      for (std::size_t c = 0; c < kChains; ++c) {
        state->chain_subscriptions.push_back(
            {{"expiry", chain_expiry(c)}, {"underlying", kUnderlyings[c % 6]}});
      }
    }
    receiver.emplace(state->market_events.subscribe());
  }
  explicit FanoutRig(std::string_view name)
      : FanoutRig(name, [](const std::filesystem::path&) {}) {}
  ~FanoutRig() {
    receiver.reset();
    (void)runtime.block_on(broker_core::charts::flush_chart_recorder(state->chart_recorder));
    stop.cancel();
    tasks.abort_all();
    while (!state->chart_recorder->stopped.borrow()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.reset();
    std::filesystem::remove_all(dir);
  }
  void drain() {
    while (receiver->try_recv()) {
    }
  }
};

Tick option_tick(std::uint32_t token, double price) {
  Tick t;
  t.instrument_token = token;
  t.last_price = price;
  t.tradable = true;
  t.mode = TickMode::Full;
  t.last_quantity = 75;
  t.volume = 1'000'000;
  t.average_price = price;
  t.last_trade_time = 1'800'000'000;
  return t;
}

// Updates on random legs of the 12 chains, each a few ticks (0.05) from that leg's last price,
// with open interest and five levels a side every tenth.
std::vector<Tick> option_ticks(std::size_t n) {
  std::vector<double> last(kChains * kStrikes * 2, 0.0);
  for (std::size_t i = 0; i < last.size(); ++i) last[i] = 50.0 + static_cast<double>(i % 200);
  std::vector<Tick> out;
  out.reserve(n);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % kChains;
    const std::size_t s = rng() % kStrikes;
    const bool put = (rng() & 1) != 0;
    double& price = last[(c * kStrikes + s) * 2 + (put ? 1 : 0)];
    price = std::max(0.05, price + 0.05 * (static_cast<int>(rng() % 7) - 3));
    Tick t = option_tick(leg_token(c, s, put), price);
    if (i % 10 == 0) {
      t.oi = 250'000;
      for (std::size_t level = 0; level < 5; ++level) {
        (void)t.buy.push_back({75, price - 0.05 * static_cast<double>(level + 1), 3});
        (void)t.sell.push_back({75, price + 0.05 * static_cast<double>(level + 1), 3});
      }
    }
    out.push_back(t);
  }
  return out;
}

double percentile(std::vector<double>& values, double p) {
  std::ranges::sort(values);
  return bench_support::sorted_percentile(values, p);
}

void BM_FyersPublishTicks(benchmark::State& bench) {
  FanoutRig rig("bench-fyers-ticks");
  const bench_support::PublisherCore core;
  const std::vector<Tick> ticks = option_ticks(1 << 16);
  // Every leg once, so the timed updates merge over a cached tick as a running feed does.
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t s = 0; s < kStrikes; ++s) {
      for (const bool put : {false, true}) {
        fm::fyers_publish_ticks(*rig.state, option_tick(leg_token(c, s, put), 100.0));
      }
    }
    rig.drain();
  }
  std::vector<double> costs;
  costs.reserve(1 << 21);
  std::size_t i = 0;
  const auto allocations_before = bench_support::allocations();
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    fm::fyers_publish_ticks(*rig.state, ticks[i & (ticks.size() - 1)]);
    costs.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (++i % 256 == 0) rig.drain();
  }
  bench.counters["ticks/s"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  bench.counters["allocs/tick"] =
      static_cast<double>(bench_support::allocations() - allocations_before) /
      static_cast<double>(bench.iterations());
  bench.counters["tick_median_us"] = percentile(costs, 0.5);
  bench.counters["tick_p99_us"] = percentile(costs, 0.99);
  bench.counters["chart_dropped"] =
      static_cast<double>(rig.state->chart_recorder->losses->dropped.load());
}
BENCHMARK(BM_FyersPublishTicks)->Iterations(1'000'000)->UseRealTime();

void BM_FyersChainAnalytics(benchmark::State& bench) {
  FanoutRig rig("bench-fyers-chains");
  const bench_support::PublisherCore core;
  for (std::size_t u = 0; u < 6; ++u) {
    fm::fyers_publish_ticks(*rig.state, option_tick(kIndexToken + static_cast<std::uint32_t>(u),
                                                    chain_strike(u, kStrikes / 2) + 10.0));
  }
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t s = 0; s < kStrikes; ++s) {
      const double distance = std::abs(static_cast<double>(s) - kStrikes / 2.0);
      Tick call = option_tick(leg_token(c, s, false), 60.0 + distance);
      call.oi = 100'000;
      fm::fyers_publish_ticks(*rig.state, call);
      fm::fyers_publish_ticks(*rig.state, option_tick(leg_token(c, s, true), 50.0 + distance));
    }
    rig.drain();
  }
  {
    // A chart pin on a contract of the generated catalog adds a 13th chain.
    const auto catalog = fs_state::fyers_catalog_snapshot(*rig.state);
    const auto contract = std::ranges::find_if(catalog->records, [](const Instrument& in) {
      return in.option == "CE" && in.expiry && in.token < kIndexToken;
    });
    if (contract == catalog->records.end()) std::abort();
    std::lock_guard lock(rig.state->pins_mu);
    rig.state->pins["chart"] = {contract->token};
  }
  std::vector<double> passes;
  std::vector<double> holds;
  // Room for the copies, kept from one pass to the next as the pass keeps its own.
  broker_core::market::QuoteCache::CopiedQuotes copies;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    fm::fyers_publish_chain_analytics(*rig.state);
    passes.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    bench.PauseTiming();
    rig.drain();
    {
      // What the pass does under the quote-cache lock: the copy of every selection's quotes.
      const fs_state::FyersState& s = *rig.state;
      const auto catalog = fs_state::fyers_catalog_snapshot(s);
      std::vector<nlohmann::json> chains;
      {
        std::lock_guard subscriptions_lock(s.chain_subscriptions_mu);
        chains = s.chain_subscriptions;
      }
      std::set<std::uint32_t> pinned;
      {
        std::lock_guard pins_lock(s.pins_mu);
        for (const auto& [owner, tokens] : s.pins) pinned.insert(tokens.begin(), tokens.end());
      }
      chains = broker_core::feed::chain_selections(fs_state::fyers_market_index(*catalog),
                                                   std::move(chains), pinned);
      const auto& index = fs_state::fyers_market_index(*catalog);
      const auto tokens = broker_core::feed::chain_quote_tokens(index, chains);
      copies.reserve(tokens.size());
      const auto held_from = std::chrono::steady_clock::now();
      std::lock_guard quotes_lock(s.quotes_mu);
      benchmark::DoNotOptimize(s.clock->now());
      s.quotes.copy_quotes_to(tokens, copies);
      holds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - held_from)
              .count());
      broker_core::market::QuoteCache(s.clock).take_copied_quotes(copies);
    }
    bench.ResumeTiming();
  }
  bench.counters["pass_ms_median"] = percentile(passes, 0.5);
  bench.counters["pass_ms_max"] = *std::ranges::max_element(passes);
  bench.counters["lock_ms_median"] = percentile(holds, 0.5);
  bench.counters["lock_ms_max"] = *std::ranges::max_element(holds);
}
BENCHMARK(BM_FyersChainAnalytics)->Iterations(200)->Unit(benchmark::kMillisecond);

// `per_slice` updates every 10 ms for `slices` slices (0: all of `total` at once), then waits
// for the recorder: records written per second over the whole run and records lost.
void run_recorder(benchmark::State& bench, std::string_view name, int slices, int per_slice) {
  FanoutRig rig(name, bench_support::fill_chart_store);
  const bench_support::PublisherCore core;
  const fs_state::FyersState& s = *rig.state;
  const auto& losses = *s.chart_recorder->losses;
  const std::vector<Tick> ticks = option_ticks(1 << 16);
  std::size_t i = 0;
  double seconds = 0;
  std::uint64_t written_before = 0;
  for (auto _ : bench) {
    written_before = losses.written.load();
    const auto start = std::chrono::steady_clock::now();
    for (int slice = 0; slice < slices; ++slice) {
      for (int k = 0; k < per_slice; ++k) {
        fm::fyers_publish_ticks(*rig.state, ticks[i++ & (ticks.size() - 1)]);
        if (k % 256 == 255) rig.drain();
      }
      rig.drain();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (slice + 1)));
    }
    const auto flushed =
        rig.runtime.block_on(broker_core::charts::flush_chart_recorder(s.chart_recorder));
    if (!flushed) bench.SkipWithError("flush failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bench.counters["lost"] = static_cast<double>(losses.lost());
  bench.counters["records/s"] =
      static_cast<double>(losses.written.load() - written_before) / seconds;
  bench.counters["incomplete"] = s.chart_recorder->store.history_incomplete() ? 1.0 : 0.0;
}

void BM_FyersTickRecorder(benchmark::State& bench) {
  run_recorder(bench, "bench-fyers-recorder", 1000, 50);  // 5,000 a second for 10 s
}
BENCHMARK(BM_FyersTickRecorder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FyersTickRecorderBurst(benchmark::State& bench) {
  run_recorder(bench, "bench-fyers-burst", 1, 20'000);  // 20,000 at once, within one second
}
BENCHMARK(BM_FyersTickRecorderBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The burst's 20,000 spread evenly over its second: 200 every 10 ms.
void BM_FyersTickRecorderBurstSpread(benchmark::State& bench) {
  run_recorder(bench, "bench-fyers-spread", 100, 200);
}
BENCHMARK(BM_FyersTickRecorderBurstSpread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
