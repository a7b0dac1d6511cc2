// The order batch's own cost per slice, for a batch of 100 legs, apart from the broker calls
// that Kite's rate limit paces (10 placements in any rolling second: a 100-slice batch spends at
// least 9 s waiting for its slots, which no code of ours can shorten), and the batch under that
// pacing.
//
// BM_BatchOwnWorkPerSlice: everything the batch does for one slice besides sending it, run
// directly on the calling thread (the master read on the blocking pool): the master lookup of
// the batch's instruments (one SQLite read for all legs) and each leg's validation, the exit
// check, market protection and slicing, the checks before sending (readiness, the unknown-
// outcome refusal, the exit check again), the order form, the ledger record, the slice record,
// the `order` event a postback publishes, and the batch's summary and reply text.
//
// BM_BatchLoopbackPerSlice: the whole batch (run_order_batch) against the fake Kite on
// loopback with the per-second wait taken out, so it adds the runtime's hops, the blocking pool
// and the placements on the client's kept-alive connections: an upper bound of what a user waits
// for beyond the broker's pacing.
//
// BM_Batch100SlicesLoopbackPaced: the same batch under the order limiter's real pacing (10 slots
// in any rolling second), so the hundredth slot cannot be granted before 9.0 s: `wall_s` beside
// `floor_s`, and the delay from each granted slot to that placement's arrival at the fake Kite
// (`slot_to_wire_*`, bench/slot_to_wire.h), and the connections the fake accepted meanwhile
// (`connections`): the batch places one slice at a time, so one kept-alive connection serves
// them all.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_order_batch --benchmark_filter=Paced
#include "bench/slot_to_wire.h"
#include "bench/zerodha_bench_support.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/execution/batch.h"
#include "zerodha-backend/src/trading/execution/limits.h"
#include "zerodha-backend/src/trading/execution/validation.h"
#include "zerodha-backend/src/trading/ledger.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace execution = zerodha_backend::trading::execution;
namespace market = zerodha_backend::market;
using zerodha_backend::app::MasterInstrument;
using zerodha_backend::app::ZerodhaState;
using zerodha_backend::trading::OrderIntent;

constexpr int kLegs = 100;

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zb-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// 100 NFO option rows of lot 75, tokens 1000..1099.
std::vector<MasterInstrument> master() {
  std::vector<MasterInstrument> rows;
  for (int i = 0; i < kLegs; ++i) {
    MasterInstrument r;
    r.instrument_token = 1000 + i;
    r.exchange_token = 10 + i;
    r.tradingsymbol = "NIFTY25DEC" + std::to_string(24000 + 50 * i) + "CE";
    r.name = "NIFTY";
    r.expiry = "2026-12-30";
    r.strike = 24000.0 + 50 * i;
    r.tick_size = 0.05;
    r.lot_size = 75;
    r.instrument_type = "CE";
    r.segment = "NFO-OPT";
    r.exchange = "NFO";
    rows.push_back(r);
  }
  return rows;
}

// Exit legs, protected MARKET orders, sliced at a freeze limit of 1800: every check has work.
std::vector<OrderIntent> legs() {
  std::vector<OrderIntent> out;
  for (int i = 0; i < kLegs; ++i) {
    OrderIntent o;
    o.instrument_token = 1000 + i;
    o.exchange = "NFO";
    o.product = "NRML";
    o.transaction_type = "SELL";
    o.order_type = "MARKET";
    o.quantity = 75;
    o.market_protection_pct = 2.0;
    o.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1800}};
    o.exit_position = true;
    out.push_back(o);
  }
  return out;
}

// Whether placements wait for the order limiter's slots or pass at once.
enum class Pacing { Off, Limiter };

struct Rig {
  explicit Rig(const std::string& name, Pacing pacing = Pacing::Off)
      : logged_in(kite, scratch_dir() / name,
                  [this, pacing](zerodha_backend::kite::KiteClient& client) {
                    zerodha_backend::kite::OrderPlacementLimits::Options lo;
                    if (pacing == Pacing::Off) {
                      lo.per_second = []() -> rt::Task<bool> { co_return true; };
                    }
                    limits.emplace(broker_core::limiter::RateLimiter(rt::CancellationToken{}),
                                   std::move(lo));
                    client.install_order_placement_limits(*limits);
                  }),
        store(logged_in.store),
        state(logged_in.state) {
    state.executor = runtime.executor();
    const auto rows = master();
    auto opened = market::open_instrument_store(state.instruments_path);
    (void)market::replace_master(
        *opened, rows,
        market::MasterGeneration{"2026-12-16T03:00:00+00:00", std::string(64, 'a'), rows.size()});
    // Ready to place: feeds up, books synchronised, a long position and a tick per instrument.
    state.trading_connected->store(true);
    state.market_connected->store(true);
    std::lock_guard lk(state.trading->mu);
    auto& t = state.trading->value;
    t.synced = true;
    t.book_generation = store->generation();
    std::lock_guard qk(state.market_data->mu);
    for (const auto& r : rows) {
      zerodha_backend::trading::KitePosition p;
      p.exchange = r.exchange;
      p.tradingsymbol = r.tradingsymbol;
      p.product = "NRML";
      p.instrument_token = r.instrument_token;
      p.quantity = 1'000'000;
      t.positions[zerodha_backend::trading::position_key_of_position(p)] = p;
      market::Tick tick;
      tick.instrument_token = r.instrument_token;
      tick.last_price = 120.0;
      state.market_data->quotes.store_tick(tick);
    }
  }
  // A fresh ledger, and a fresh placement window (400 a minute would pace later rounds).
  void clear_ledger() {
    limits->set_budget({});
    std::lock_guard lk(state.placement_ledger->mu);
    state.placement_ledger->value = {};
  }

  testing::fakes::kite::FakeKite kite;
  rt::Runtime runtime{2};
  std::optional<zerodha_backend::kite::OrderPlacementLimits> limits;
  zerodha_bench::LoggedIn logged_in;
  std::shared_ptr<zerodha_backend::auth::KiteSessionStore> store;
  ZerodhaState state;
};

void BM_BatchOwnWorkPerSlice(benchmark::State& bench) {
  Rig rig("own");
  const auto intents = legs();
  auto events = rig.state.trading_events.subscribe();  // a client is listening
  std::uint64_t id = 0;
  for (auto _ : bench) {
    rig.clear_ledger();
    const std::uint64_t generation = *execution::require_trading_ready(rig.state);
    std::vector<execution::SliceRecord> records;
    std::vector<std::uint32_t> tokens;
    for (const auto& intent : intents) tokens.push_back(intent.instrument_token);
    auto rows = rig.runtime.block_on(execution::lookup_master_rows(tokens, rig.state));
    if (!rows) std::abort();
    for (std::size_t i = 0; i < intents.size(); ++i) {
      auto leg = execution::validate_against_rows(intents[i], *rows);
      if (!leg) std::abort();
      if (!execution::reconcile_exit_quantity(rig.state, *leg, generation)) std::abort();
      auto slices = execution::protect_and_slice_leg(rig.state, std::move(*leg));
      if (!slices) std::abort();
      for (auto& slice : *slices) {
        (void)execution::require_trading_ready(rig.state);
        (void)execution::refuse_while_outcome_unknown(rig.state, generation);
        if (!execution::reconcile_exit_quantity(rig.state, slice, generation)) std::abort();
        auto form = execution::kite_order_form(slice);
        benchmark::DoNotOptimize(form);
        const std::string order_id = std::to_string(250101000000001ULL + id++);
        (void)zerodha_backend::trading::record_acknowledged_placement(
            *rig.state.kite_session, *rig.state.placement_ledger, generation, order_id, slice);
        records.push_back(
            execution::accepted_record(i, 0, slice.quantity, slice.quantity, 0, order_id));
        zerodha_backend::trading::KiteOrder order;
        order.order_id = order_id;
        order.exchange = slice.exchange;
        order.tradingsymbol = slice.tradingsymbol;
        order.status = "OPEN";
        zerodha_backend::module_events::publish_event(
            rig.state.trading_events, "order", zerodha_backend::trading::kite_order_to_json(order));
      }
    }
    auto text = foundation::json::write(
        execution::batch_outcome_json(execution::summarize_order_batch(std::move(records))));
    benchmark::DoNotOptimize(text);
    while (events.try_recv()) {
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kLegs);
  bench.counters["us_per_slice"] = benchmark::Counter(
      static_cast<double>(kLegs) * bench.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_BatchOwnWorkPerSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchLoopbackPerSlice(benchmark::State& bench) {
  Rig rig("loopback");
  zerodha_backend::trading::PlaceOrders request;
  request.orders = legs();
  for (auto _ : bench) {
    rig.clear_ledger();
    auto outcome = rig.runtime.block_on(execution::run_order_batch(rig.state, request));
    if (!outcome || outcome->succeeded != kLegs) std::abort();
  }
  bench.SetItemsProcessed(bench.iterations() * kLegs);
  bench.counters["us_per_slice"] = benchmark::Counter(
      static_cast<double>(kLegs) * bench.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_BatchLoopbackPerSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch100SlicesLoopbackPaced(benchmark::State& bench) {
  Rig rig("paced", Pacing::Limiter);
  zerodha_backend::trading::PlaceOrders request;
  request.orders = legs();
  for (auto _ : bench) {
    bench.PauseTiming();
    bench_support::GrantSampler sampler(rig.limits->limiter());
    const std::size_t connections = rig.kite.server().connections_accepted();
    bench.ResumeTiming();

    const auto begin = std::chrono::steady_clock::now();
    auto outcome = rig.runtime.block_on(execution::run_order_batch(rig.state, request));
    const auto wall = std::chrono::steady_clock::now() - begin;

    bench.PauseTiming();
    const auto grants = sampler.finish();
    if (!outcome || outcome->succeeded != kLegs) std::abort();
    bench.counters["connections"] =
        static_cast<double>(rig.kite.server().connections_accepted() - connections);
    bench_support::report_wall_against_floor(bench, wall, 9.0);
    bench_support::report_slot_to_wire(bench, grants,
                                       rig.kite.arrivals_to("POST", "/orders/regular"));
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_Batch100SlicesLoopbackPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
