// The Fyers order batch: its own cost per leg, and a 100-slice batch on loopback beside the
// order-slot limiter's floor.
//
// BM_FyersBatchOwnWork: everything the batch does for a leg besides sending it, for 1,000 legs
// (the front door's largest batch) against a 150,000-record catalog snapshot: reading, the
// catalog lookup, validation, market protection for a quarter of the legs (from a fresh quote),
// freeze-limit slicing for another quarter (1,250 slices: the legs go in two halves, as one
// batch holds at most 1,000 slices), the split by side, then per slice a correlation id,
// the order body, its journal copy and the result entry, and the batch result JSON. Reported
// per leg (`per_leg_us`).
//
// BM_FyersBatchWall: a back end started for real over the fake Fyers (its order and market
// sockets up, signed in, one reconciliation done) places a batch of 100 one-slice BUY legs at the
// fake answering at once, with its journal in a scratch folder beside the build folder (this
// machine's disk: each slice's two journal saves are synced). The order-slot limiter grants 10
// slots per rolling second, so the hundredth slice cannot start before 9.0 s: `wall_s` beside
// `floor_s` 9.0, and the delay from each granted slot to that request's arrival at the fake
// (bench/slot_to_wire.h's counters; the first ten requests open the client's connections, so
// they are also given apart). BM_FyersBatchWallTmpfs: the same with the journal on tmpfs
// (/dev/shm), for comparison.
// Where the time over the floor goes: the slices go one after another, so the first second's
// ten slots are each a slice's own time apart, and every later slot is one second after one of
// those: wall ~ 9.0 s + the first ten slices' own time. The batch's journal writes are timed
// (bench/timed_file_system.h): `journal_ms_per_slice` (its two synced writes),
// `journal_first_10_ms` (those of the first ten slices) and `over_floor_journal_pct`, the part of
// `over_floor_pct` those writes make; a later write longer than the pause its slice has before
// its slot (about 100 ms less the slice's own time) moves every later slot: `journal_max_ms`.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_fyers_order_batch
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "bench/slot_to_wire.h"
#include "bench/timed_file_system.h"
#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/batch_rules.h"
#include "broker-core/src/runtime/backend.h"
#include "fyers-backend/src/execution/batch.h"
#include "fyers-backend/src/execution/order_body.h"
#include "fyers-backend/src/execution/slices.h"
#include "fyers-backend/src/lib/start.h"
#include "fyers-backend/src/state/reconcile.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/fakes/fyers/fake_symbol_master.h"
#include "testing/support/fyers_front_door.h"
#include "testing/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
      cut.reserve(kLegs / 2);  // as the batch reserves one slice per leg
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

namespace ff = testing::fakes::fyers;
namespace rt = foundation::runtime;
using Clock = std::chrono::steady_clock;

constexpr int kWallSlices = 100;

// One started back end placing a 100-slice batch with its account folder (and so its journal)
// under `parent`.
void run_wall_batch(benchmark::State& bench, const std::filesystem::path& parent) {
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      // Removed when the run ends, also when it is skipped.
      struct Scratch {
        std::filesystem::path path;
        ~Scratch() {
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
        }
      } scratch{bench_support::make_scratch_dir("bench-fyers-batch", parent)};
      const auto& folder = scratch.path;
      rt::Runtime runtime{3};
      ff::FakeFyers fake;
      ff::FakeFyersBook book(fake.account().client_id);
      book.serve(fake);
      ff::FakeHsm hsm(fake);
      ff::FakeOrderSocket socket(fake, book);
      // The sign-in's callback is never called: the session is stored directly.
      auto settings =
          testing_support::fyers::front_door_settings(fake, hsm, socket, 39'999, folder);
      // The catalog loaded after the sign-in, from the six masters.
      ff::FakeSymbolMaster masters;
      masters.serve(ff::generate_symbol_masters({.records = 2'000, .index_chains = true}));
      masters.serve_index_mapping(true);
      settings.symbol_details_base_url = masters.base_url();
      rt::CancellationToken front;
      broker_core::limiter::RateLimiter limiter(front);
      auto started = runtime.block_on(
          fyers_backend::lib::start_fyers_backend(std::move(settings), limiter, nullptr));
      if (!started) {
        bench.SkipWithError(started.error().c_str());
        return;
      }
      auto backend = std::move(*started);
      const auto state = std::const_pointer_cast<st::FyersState>(backend.state);
      const std::string token = "bench-access-token";
      const std::string key = "bench-hsm-key";
      fake.accept_access_token(token);
      fake.accept_hsm_key(key);
      runtime.block_on(st::fyers_store_session(
          state->client,
          st::FyersSession(token, key, json{{"fy_id", fake.account().client_id}},
                           st::fyers_next_session_generation(),
                           std::chrono::system_clock::now() + std::chrono::hours(8))));
      // Both sockets up, the catalog loaded and the first reconciliation done, and still so half
      // a second later (the catalog's install moves the market socket to the new chain).
      const auto until = Clock::now() + std::chrono::seconds(30);
      for (int steady = 0; steady < 25;) {
        steady = runtime.block_on(st::fyers_ensure_trading_ready(state)) ? steady + 1 : 0;
        if (Clock::now() > until) {
          bench.SkipWithError("the back end never became ready to trade");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::uint32_t instrument = 0;
      for (const auto& r : st::fyers_catalog_snapshot(*state)->records) {
        if (r.kind == "OPT" && r.active) {
          instrument = r.token;
          break;
        }
      }
      const json leg{{"exchange", "NFO"},        {"instrument_token", instrument},
                     {"order_type", "LIMIT"},    {"price", 100.0},
                     {"product", "NRML"},        {"quantity", 75},
                     {"transaction_type", "BUY"}};
      // d: one slice alone, then a pause so that the batch starts with a whole second's slots.
      const auto one_begin = Clock::now();
      auto one = runtime.block_on(ex::fyers_place_order_batch(state, json{{"orders", {leg}}}));
      const double d = std::chrono::duration<double>(Clock::now() - one_begin).count();
      if (!one || (*one)["data"]["succeeded"] != 1) {
        bench.SkipWithError(one ? one->dump().c_str() : one.error().c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      json legs = json::array();
      for (int i = 0; i < kWallSlices; ++i) legs.push_back(leg);
      const std::size_t before = fake.rest_calls(ff::kFakeOrderSyncPath).size();
      const std::size_t books_before = book.served(ff::kFakeOrderBookPath);
      bench_support::TimedFileSystem timed(foundation::fs::real_file_system());
      bench_support::GrantSampler sampler(limiter);
      bench.ResumeTiming();

      const auto begin = Clock::now();
      auto reply =
          runtime.block_on(ex::fyers_place_order_batch(state, json{{"orders", legs}}, timed));
      const auto wall = Clock::now() - begin;

      bench.PauseTiming();
      const auto grants = sampler.finish();
      if (!reply || (*reply)["data"]["succeeded"] != kWallSlices) {
        bench.SkipWithError(reply ? reply->dump().c_str() : reply.error().c_str());
        return;
      }
      const auto calls = fake.rest_calls(ff::kFakeOrderSyncPath);
      std::vector<rt::TimePoint> arrivals;
      for (std::size_t i = before; i < calls.size(); ++i) {
        if (calls[i].method == "POST") arrivals.push_back(calls[i].arrived);
      }
      std::set<bench_support::GrantTime> batch_grants;
      for (auto g : grants) {
        if (g >= begin) batch_grants.insert(g);
      }
      bench.counters["d_ms"] = d * 1000.0;
      // A reconciliation during the batch shares the general request bucket with the slices.
      bench.counters["order_book_reads"] =
          static_cast<double>(book.served(ff::kFakeOrderBookPath) - books_before);
      bench_support::report_wall_against_floor(bench, wall, 9.0);
      const auto& writes = timed.writes();
      double first_10_us = 0.0;
      double longest_us = 0.0;
      for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i < 20) first_10_us += writes[i].wall_us;
        longest_us = std::max(longest_us, writes[i].wall_us);
      }
      bench.counters["journal_max_ms"] = longest_us / 1000.0;
      bench.counters["journal_ms_per_slice"] = timed.take_spent().wall_us / 1000.0 / kWallSlices;
      bench.counters["journal_first_10_ms"] = first_10_us / 1000.0;
      bench.counters["over_floor_journal_pct"] = first_10_us / 1e6 / 9.0 * 100.0;
      // The floor with the slices' own time: the batch's slices go one after another, so the
      // hundredth starts no earlier than 9.0 s + 9 d and ends at 9.0 s + 10 d.
      const double paced = 9.0 + 10.0 * d;
      bench.counters["floor_with_d_s"] = paced;
      bench.counters["over_floor_with_d_pct"] =
          (std::chrono::duration<double>(wall).count() / paced - 1.0) * 100.0;
      bench_support::report_slot_to_wire(bench, batch_grants, std::move(arrivals));
      (void)runtime.block_on(broker_core::runtime::stop_backend(std::move(backend)));
    }
    bench.ResumeTiming();
  }
}

void BM_FyersBatchWall(benchmark::State& bench) {
  run_wall_batch(bench, std::filesystem::current_path());
}
BENCHMARK(BM_FyersBatchWall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FyersBatchWallTmpfs(benchmark::State& bench) {
  run_wall_batch(bench, "/dev/shm");
}
BENCHMARK(BM_FyersBatchWallTmpfs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
