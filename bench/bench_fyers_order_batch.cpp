// The Fyers order batch: its own cost per leg.
//
// BM_FyersBatchOwnWork: everything the batch does for a leg besides sending it, for 1,000 legs
// (the front door's largest batch) against a 150,000-record catalog snapshot: reading, the
// catalog lookup, validation, market protection for a quarter of the legs (from a fresh quote),
// freeze-limit slicing for another quarter (1,250 slices: the legs go in two halves, as one
// batch holds at most 1,000 slices), the split by side, then per slice a correlation id,
// the order body, its journal copy and the result entry, and the batch result JSON. Reported
// per leg (`per_leg_us`).
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_fyers_order_batch
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/batch_rules.h"
#include "fyers-backend/src/execution/batch.h"
#include "fyers-backend/src/execution/order_body.h"
#include "fyers-backend/src/execution/slices.h"
#include "testing/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ex = fyers_backend::execution;
namespace st = fyers_backend::state;
using nlohmann::json;

constexpr std::size_t kCatalog = 150'000;
constexpr std::size_t kLegs = 1'000;

std::uint32_t token_of(std::size_t i) {
  return static_cast<std::uint32_t>(1 + (i * 97) % kCatalog);
}

// Leg i: every fourth a protected market order, every fourth (offset 1) cut at a freeze limit of
// 1,800 into two slices, the rest plain limit orders; BUY and SELL alternate.
json body_of(std::size_t n) {
  json legs = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    json leg{{"exchange", "NFO"},
             {"instrument_token", token_of(i)},
             {"order_type", "LIMIT"},
             {"price", 101.5},
             {"product", "NRML"},
             {"quantity", 75},
             {"transaction_type", i % 2 == 0 ? "BUY" : "SELL"}};
    if (i % 4 == 0) {
      leg["order_type"] = "MARKET";
      leg["price"] = 0;
      leg["market_protection_pct"] = 2.0;
    } else if (i % 4 == 1) {
      leg["quantity"] = 3600;
      leg["freeze_limits"] = json{{"NIFTY", 1800}};
    }
    legs.push_back(std::move(leg));
  }
  return json{{"orders", std::move(legs)}};
}

void BM_FyersBatchOwnWork(benchmark::State& bench) {
  testing_support::TempDir dir;
  bench_support::FyersBenchState rig(dir.path(), bench_support::fyers_bench_settings(dir.path()));
  auto& state = *rig.state;
  st::fyers_install_catalog(state,
                            st::fyers_build_catalog(bench_support::fyers_option_catalog(kCatalog)));
  const json body = body_of(kLegs);
  {
    std::lock_guard lock(state.quotes_mu);
    for (std::size_t i = 0; i < kLegs; i += 4) {
      broker_core::market::Tick tick;
      tick.instrument_token = token_of(i);
      tick.last_price = 120.0;
      state.quotes.store_tick(tick);
    }
  }
  std::size_t slices = 0;
  for (auto _ : bench) {
    // 1,000 legs cut into 1,250 slices would pass a batch's 1,000-slice cap: two halves.
    std::vector<ex::OrderSlice> prepared;
    prepared.reserve(1'250);
    const json& legs = body["orders"];
    for (std::size_t half = 0; half < 2; ++half) {
      std::vector<ex::OrderSlice> cut;
      for (std::size_t i = half * kLegs / 2; i < (half + 1) * kLegs / 2; ++i) {
        if (auto done = ex::fyers_prepare_leg(state, legs[i], i, cut); !done) {
          bench.SkipWithError(done.error().c_str());
          return;
        }
      }
      for (auto& slice : cut) prepared.push_back(std::move(slice));
    }
    auto sides = broker_core::orders::split_by_side(
        std::move(prepared),
        [](const ex::OrderSlice& slice) { return slice.leg.transaction_type == "BUY"; });
    std::vector<broker_core::orders::SliceRecord> records;
    records.reserve(sides.buys.size() + sides.sells.size());
    for (auto* side : {&sides.buys, &sides.sells}) {
      for (const auto& slice : *side) {
        auto id = ex::fyers_batch_correlation_id();
        if (!id) std::abort();
        json sent = ex::fyers_slice_order_body(slice, *id);
        json kept = ex::fyers_slice_journal_copy(sent);
        benchmark::DoNotOptimize(kept);
        records.push_back(broker_core::orders::accepted_record(
            slice.source_index, slice.slice_index, slice.leg.quantity, slice.leg.quantity, 0,
            "2612190" + std::to_string(1'000'000 + records.size())));
      }
    }
    slices = records.size();
    auto value = ex::fyers_batch_outcome_json(
        broker_core::orders::summarize_order_batch(std::move(records)));
    benchmark::DoNotOptimize(value);
  }
  bench.counters["slices"] = static_cast<double>(slices);
  bench.counters["per_leg_us"] =
      benchmark::Counter(static_cast<double>(bench.iterations()) * kLegs / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FyersBatchOwnWork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
