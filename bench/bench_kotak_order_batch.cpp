// The Kotak order batch: its own cost per leg, and a 100-slice batch on loopback beside the
// limiter's floor.
//
// BM_KotakBatchOwnWorkPerLeg: everything the batch does for a leg besides sending it, for 1,000
// legs (the front door's largest batch) against a 100,000-row registry snapshot: preparation
// (registry lookup, market protection for a quarter of the legs, freeze-limit slicing for
// another quarter), the place payload, its jData text, interleaving and the split by side, one
// answered entry per slice, and the reply value. Reported per leg.
//
// BM_KotakBatch100SlicesLoopback: a started back end places 100 slices at the fake Kotak
// answering at once. The shared limiter grants 10 slots per rolling second, so the hundredth
// cannot start before 9.0 s: `wall_s` beside `floor_s`, and the delay from each granted slot to
// that request's arrival at the fake (`slot_to_wire_median_us`, `slot_to_wire_p99_us`). The
// first second's ten requests open the client's connections and the other ninety reuse them,
// so those are also given apart (`slot_to_wire_first_10_median_us`, `slot_to_wire_warm_*`).
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_order_batch
#include "bench/slot_to_wire.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/start.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace fs = std::filesystem;
namespace fk = testing::fakes::kotak;
namespace reg = revud_iri_diradad::market::registry;
namespace batch = revud_iri_diradad::trading::batch;
namespace orders = revud_iri_diradad::trading::orders;
using revud_iri_diradad::trading::routes::PlaceOrderRouteRequest;
using revud_iri_diradad::trading::routes::PlaceOrdersBody;

constexpr int kRegistryRows = 100'000;
constexpr int kLegs = 1'000;

// NIFTY contracts of 75 a lot, tokens "1".."n".
std::vector<reg::KotakInstrument> rows(int n) {
  std::vector<reg::KotakInstrument> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    reg::KotakInstrument r;
    r.instrument_token = std::to_string(i);
    r.exchange_segment = "nse_fo";
    r.trading_symbol = "NIFTY26MAR" + std::to_string(20000 + i) + "CE";
    r.instrument_name = "NIFTY";
    r.lot_size = 75;
    out.push_back(std::move(r));
  }
  return out;
}

// Leg i: every fourth a protected market order, every fourth (offset 1) cut at a freeze limit of
// 1,800 into two slices, the rest plain limit orders; BUY and SELL alternate.
std::vector<PlaceOrderRouteRequest> legs(int n, int registry_rows) {
  std::vector<PlaceOrderRouteRequest> out;
  for (int i = 0; i < n; ++i) {
    PlaceOrderRouteRequest r;
    r.instrument_token = std::to_string(1 + (i * 97) % registry_rows);
    r.exchange_segment = orders::ExchangeSegment::NseFo;
    r.product_type = orders::ProductType::Nrml;
    r.transaction_type = i % 2 == 0 ? orders::TransactionType::Buy : orders::TransactionType::Sell;
    r.order_type = orders::OrderType::Limit;
    r.price = 101.5;
    r.quantity = 75;
    if (i % 4 == 0) {
      r.order_type = orders::OrderType::Market;
      r.market_protection_pct = 2.0;
    } else if (i % 4 == 1) {
      r.quantity = 3600;
      r.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 1800}};
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_KotakBatchOwnWorkPerLeg(benchmark::State& st) {
  // Built once: the benchmark runs this function several times while it settles the count.
  static const auto registry = reg::kotak_build_registry(rows(kRegistryRows));
  revud_iri_diradad::market::broadcast::KotakMarketState prices;
  const auto body = legs(kLegs, kRegistryRows);
  for (const auto& leg : body) {
    if (leg.market_protection_pct) prices.kotak_record_quote("nse_fo", leg.instrument_token, 120.0);
  }
  const nlohmann::json reply = {{"nOrdNo", "260316000012345"}, {"stCode", 200}, {"stat", "Ok"}};
  std::size_t slices = 0;
  for (auto _ : st) {
    auto plan = batch::kotak_plan_order_batch(body, registry, prices);
    std::string text;
    for (auto* side : {&plan.buys, &plan.sells}) {
      for (const auto& slice : *side) {
        text.clear();
        (void)orders::kotak_place_payload_json(slice.order, text);
        benchmark::DoNotOptimize(text.data());
        auto number = batch::kotak_reply_order_id(reply);
        plan.tally.results.push_back(batch::kotak_batch_answered_entry(slice, reply, number));
      }
    }
    slices = plan.tally.results.size();
    auto value = batch::kotak_batch_reply(std::move(plan.tally));
    benchmark::DoNotOptimize(value);
  }
  st.counters["slices"] = static_cast<double>(slices);
  st.counters["per_leg"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kLegs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KotakBatchOwnWorkPerLeg)->Unit(benchmark::kMillisecond);

void BM_KotakBatch100SlicesLoopback(benchmark::State& st) {
  constexpr int kSlices = 100;
  for (auto _ : st) {
    st.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "bench-kotak-batch-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path dir(tmpl);
    rt::Runtime runtime{3};
    fk::FakeKotak kotak;
    std::atomic<int> count{0};
    fk::script_place_orders(kotak, [&](const nlohmann::json&) {
      return fk::place_accepted("N" + std::to_string(++count));
    });
    auto config = revud_iri_diradad::desktop_kotak_config("key", "+910000000000", "YX1AB",
                                                          "JBSWY3DPEHPK3PXP", "1234", dir, 54321);
    config.login_base_url = "http://127.0.0.1:1";  // the back end's own sign-in stays off the net
    rt::CancellationToken front;
    broker_core::limiter::RateLimiter limiter(front);
    auto started =
        runtime.block_on(revud_iri_diradad::lib::kotak_start_backend(config, limiter, nullptr));
    if (!started) std::abort();
    auto backend = std::move(*started);
    revud_iri_diradad::KotakSession session;
    session.token = "trade-token-1";
    session.sid = "trade-sid-1";
    session.neo_fin_key = "neotradeapi";
    session.base_url = kotak.base_url();
    runtime.block_on(backend.state->session->store(session));
    backend.state->market->kotak_install_registry(reg::kotak_build_registry(rows(kSlices)));
    PlaceOrdersBody body;
    for (int i = 0; i < kSlices; ++i) {
      PlaceOrderRouteRequest r;
      r.instrument_token = std::to_string(i + 1);
      r.exchange_segment = orders::ExchangeSegment::NseFo;
      r.product_type = orders::ProductType::Nrml;
      r.order_type = orders::OrderType::Limit;
      r.transaction_type = orders::TransactionType::Buy;
      r.price = 101.5;
      r.quantity = 75;
      body.orders.push_back(std::move(r));
    }
    bench_support::GrantSampler sampler(limiter);
    st.ResumeTiming();

    const auto begin = std::chrono::steady_clock::now();
    auto reply = runtime.block_on(batch::kotak_execute_order_batch(backend.state, std::move(body)));
    const auto wall = std::chrono::steady_clock::now() - begin;

    st.PauseTiming();
    const auto grants = sampler.finish();
    if (!reply || (*reply)["data"]["succeeded"] != kSlices) std::abort();
    std::vector<rt::TimePoint> arrivals;
    for (const auto& c : kotak.rest_calls(fk::kPlaceOrderPath)) arrivals.push_back(c.arrived);
    bench_support::report_wall_against_floor(st, wall, 9.0);
    bench_support::report_slot_to_wire(st, grants, std::move(arrivals));
    (void)runtime.block_on(broker_core::runtime::stop_backend(std::move(backend)));
    fs::remove_all(dir);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_KotakBatch100SlicesLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
