// The Dhan back end's frame, over a back end started for real in a scratch folder:
//   - BM_DhanCatalogInstall/250000: the installed catalog (token index, Kite-style rows, market
//     index) built from 250,000 generated records; BM_DhanCatalogSnapshot: a reader's copy of
//     the installed catalog under the two locks;
//   - BM_DhanRouteDispatch: GET /api/market/status with a session through the Dhan router, beside
//     BM_BareRouterCall, a foundation router whose one handler does nothing, called the same way
//     (batches of 1,000 calls on the runtime's thread): the difference is the frame's own cost;
//   - BM_DhanTradingSnapshot: the trading snapshot with 1,000 orders and 200 positions, beside
//     BM_DhanTradingSection, the part of it taken under the trading lock.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_dhan_frame
#include "bench/dhan_signed_in.h"
#include "bench/scratch_dir.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/snapshot.h"
#include "dhan-backend/src/lib/start.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
namespace lib = dhan_backend::lib;
using bench_support::Backend;
using nlohmann::json;

constexpr std::size_t kRows = 250'000;

fs::path scratch_dir() {
  static const fs::path dir = bench_support::make_scratch_dir("bench-dhan-frame");
  return dir;
}

const std::vector<dhan_backend::catalog::Instrument>& full_catalog() {
  static const auto list =
      dhan_backend::catalog::dhan_parse_catalog_csv(
          testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = kRows}))
          .value();
  return list;
}

Backend& backend() {
  return bench_support::signed_in_backend(scratch_dir());
}

void BM_DhanCatalogInstall(benchmark::State& st) {
  const auto& records = full_catalog();
  for (auto _ : st) {
    st.PauseTiming();
    auto copy = records;
    st.ResumeTiming();
    auto installed = std::make_shared<const lib::DhanInstalledCatalog>(std::move(copy));
    benchmark::DoNotOptimize(installed.get());
    st.PauseTiming();
    installed.reset();
    st.ResumeTiming();
  }
  st.counters["records"] = double(records.size());
}
BENCHMARK(BM_DhanCatalogInstall)
    ->Arg(int(kRows))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_DhanCatalogSnapshot(benchmark::State& st) {
  const lib::DhanState& state = *backend().started.state;
  lib::dhan_install_catalog(state,
                            std::make_shared<const lib::DhanInstalledCatalog>(full_catalog()));
  for (auto _ : st) {
    auto copy = lib::dhan_catalog_snapshot(state);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_DhanCatalogSnapshot)->Unit(benchmark::kNanosecond);

foundation::net::Request status_request() {
  return foundation::net::Request("GET", "/api/market/status");
}

constexpr std::int64_t kBatch = 1000;

// `n` calls of `handler` one after the other on the runtime's thread: no hand-over per call.
rt::Task<int> call_batch(foundation::net::Handler handler, std::int64_t n) {
  int status = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    auto reply = co_await handler(status_request());
    status = reply.status;
    benchmark::DoNotOptimize(reply.body.data());
  }
  co_return status;
}

void run_batches(benchmark::State& st, const foundation::net::Handler& handler) {
  auto& b = backend();
  while (st.KeepRunningBatch(kBatch)) {
    if (b.runtime.block_on(call_batch(handler, kBatch)) != 200) {
      st.SkipWithError("the route did not answer 200");
      return;
    }
  }
}

void BM_DhanRouteDispatch(benchmark::State& st) {
  run_batches(st, backend().started.router);
}
BENCHMARK(BM_DhanRouteDispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

rt::Task<foundation::net::Response> do_nothing(foundation::net::Request) {
  co_return foundation::net::Response(200);
}

void BM_BareRouterCall(benchmark::State& st) {
  run_batches(st, foundation::net::Router().fallback(do_nothing).handler());
}
BENCHMARK(BM_BareRouterCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A common order record of the size the order book holds.
json order_record(int i) {
  const std::string id = std::to_string(1'000'000'000'000 + i);
  return json{{"average_price", 101.25},
              {"cancelled_quantity", 0},
              {"disclosed_quantity", 0},
              {"exchange", "NFO"},
              {"exchange_order_id", "1100000" + id},
              {"exchange_timestamp", "2027-01-20 10:15:00"},
              {"exchange_update_timestamp", "2027-01-20 10:15:01"},
              {"filled_quantity", 75},
              {"instrument_token", 536905912 + i},
              {"order_id", id},
              {"order_timestamp", "2027-01-20 10:14:59"},
              {"order_type", "LIMIT"},
              {"parent_order_id", nullptr},
              {"pending_quantity", 0},
              {"placed_by", "1000000001"},
              {"price", 101.25},
              {"product", "NRML"},
              {"quantity", 75},
              {"status", "COMPLETE"},
              {"status_message", nullptr},
              {"tag", "hz-" + id},
              {"tradingsymbol", "NIFTY27JAN23000CE"},
              {"transaction_type", "BUY"},
              {"trigger_price", 0},
              {"validity", "DAY"},
              {"variety", "regular"}};
}

json position_row(int i) {
  return json{{"buy_amount", 7593.75},
              {"buy_qty", 75},
              {"entry_price", 101.25},
              {"exchange_instrument_id", 35000 + i},
              {"exchange_segment", "NSE_FNO"},
              {"instrument_token", 536905912 + i},
              {"multiplier", 1},
              {"net_qty", 75},
              {"product_type", "MARGIN"},
              {"realized_mtm", 0.0},
              {"sell_amount", 0.0},
              {"sell_qty", 0},
              {"tradingsymbol", "NIFTY27JAN23000CE"}};
}

const lib::DhanState& filled_book() {
  const lib::DhanState& state = *backend().started.state;
  std::lock_guard lock(state.trading_mutex);
  if (state.book.orders.empty()) {
    for (int i = 0; i < 1000; ++i) {
      json order = order_record(i);
      std::string id = order["order_id"];
      state.book.orders.emplace(std::move(id), std::make_shared<const json>(std::move(order)));
    }
    json rows = json::array();
    for (int i = 0; i < 200; ++i) rows.push_back(position_row(i));
    state.book.positions = std::make_shared<const json>(std::move(rows));
    state.book.positions_revision = 42;
    state.book.synced = true;
  }
  return state;
}

void BM_DhanTradingSnapshot(benchmark::State& st) {
  const lib::DhanState& state = filled_book();
  for (auto _ : st) {
    auto events = lib::dhan_socket_snapshot(state, 1);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_DhanTradingSnapshot)->Unit(benchmark::kMicrosecond);

void BM_DhanTradingSection(benchmark::State& st) {
  const lib::DhanState& state = filled_book();
  for (auto _ : st) {
    auto section = lib::dhan_trading_section(state);
    benchmark::DoNotOptimize(&section);
  }
  const auto section = lib::dhan_trading_section(state);
  st.counters["orders"] = double(section.orders.size());
  st.counters["positions"] = double(section.positions->size());
}
BENCHMARK(BM_DhanTradingSection)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, scratch_dir());
}
