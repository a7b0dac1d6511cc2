// The Fyers reconciliation and journal, on one core:
//   - BM_FyersReconcile: the local cost of one reconciliation with the three reports already in
//     hand (the requests left out): 1,000 orders normalised and merged into the cached book,
//     2,000 trades checked against them and 200 net positions, the positions normalised,
//     fingerprinted and committed, and the closing events, against a 150,000-record catalog that
//     is never copied. The reports come from the fake Fyers' account model, so they agree. Goal:
//     under 10 ms (it runs every 15 s and after order-socket messages).
//   - BM_FyersReconcileEveryReportChanged: the same with the order book step's memory of the
//     last reports emptied before each run, as when every order's report changed since the last.
//   - BM_FyersJournalSave/<entries>: one save of a pending-intent journal of 10 or 1,000 entries
//     to a folder on this disk, the flush included.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_fyers_reconcile
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/execution/journal.h"
#include "fyers-backend/src/state/reconcile.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace st = fyers_backend::state;
using fyers_backend::market::Instrument;
using nlohmann::json;

constexpr std::size_t kCatalog = 150'000;
constexpr int kOrders = 1000;
constexpr int kPositions = 200;
constexpr const char* kClient = "XY01234";

std::string symbol_of(std::size_t i) {
  return bench_support::fyers_bench_symbol(i);
}

std::vector<Instrument> catalog() {
  return bench_support::fyers_option_catalog(kCatalog);
}

// A state over no network, its catalog installed and every flag set.
struct Rig : bench_support::FyersBenchState {
  explicit Rig(const std::filesystem::path& folder)
      : FyersBenchState(folder, bench_support::fyers_bench_settings(folder)) {
    st::fyers_install_catalog(*state, st::fyers_build_catalog(catalog()));
    state->catalog_ready.store(true);
    state->market_feed_live.store(true);
    state->order_feed_live.store(true);
  }
};

// 1,000 orders over 200 instruments and products, each filled in two trades.
testing::fakes::fyers::FakeFyersBook account() {
  testing::fakes::fyers::FakeFyersBook book(kClient);
  for (int i = 0; i < kOrders; ++i) {
    const auto instrument = static_cast<std::size_t>(i % kPositions) * 701 % kCatalog;
    testing::fakes::fyers::FakeFyersOrder order;
    order.symbol = symbol_of(instrument);
    order.qty = 150;
    order.side = i % 3 ? 1 : -1;
    order.type = 1;
    order.limit_price = 100.0 + i % 7;
    order.product = (i % kPositions) % 2 ? "MARGIN" : "INTRADAY";
    const auto id = book.place(order);
    book.fill(id, 75, order.limit_price);
    book.fill(id, 75, order.limit_price + 0.5);
  }
  return book;
}

// `forget` empties the order book step's memory of the last reports before each run, so every
// order is converted and merged again: the cost when every report changed.
void reconcile_runs(benchmark::State& bench, bool forget) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-reconcile");
  {
    Rig rig(folder);
    const auto book = account();
    const json orders = book.order_book();
    const json positions = book.net_positions();
    const json trades = book.trade_book();
    if (positions["netPositions"].size() != static_cast<std::size_t>(kPositions) ||
        trades["tradeBook"].size() != 2u * kOrders) {
      bench.SkipWithError("the fake account is not the benchmark's shape");
    }
    auto receiver = rig.state->trading_events.subscribe();
    // One reconciliation's local steps, the events drained as the relay would take them.
    auto reconcile = [&]() -> std::expected<void, std::string> {
      auto snapshot = st::fyers_merge_order_book(*rig.state, orders);
      if (!snapshot) return std::unexpected(snapshot.error());
      auto rows = st::fyers_normalize_position_report(*rig.state, positions);
      if (!rows) return std::unexpected(rows.error());
      auto committed = st::fyers_commit_reconciliation(*rig.state, std::move(*rows), positions,
                                                       trades, *snapshot, 1);
      while (receiver.try_recv()) {
      }
      return committed;
    };
    // One run first: every 15 s the cache already holds the day's orders.
    if (auto first = reconcile(); !first) bench.SkipWithError(first.error().c_str());
    for (auto _ : bench) {
      if (forget) {
        bench.PauseTiming();
        std::lock_guard lock(rig.state->order_book_memo.mu);
        rig.state->order_book_memo.rows.clear();
        bench.ResumeTiming();
      }
      if (auto run = reconcile(); !run) {
        bench.SkipWithError(run.error().c_str());
        break;
      }
    }
    bench.counters["positions"] = static_cast<double>(positions["netPositions"].size());
  }
  std::filesystem::remove_all(folder);
}
void BM_FyersReconcile(benchmark::State& bench) {
  reconcile_runs(bench, false);
}
void BM_FyersReconcileEveryReportChanged(benchmark::State& bench) {
  reconcile_runs(bench, true);
}
BENCHMARK(BM_FyersReconcile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FyersReconcileEveryReportChanged)->Unit(benchmark::kMillisecond);

void BM_FyersJournalSave(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-journal");
  {
    Rig rig(folder);
    rt::Runtime runtime(2);
    {
      std::lock_guard lock(rig.state->trading_mu);
      for (int i = 0; i < bench.range(0); ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "zq%018x", static_cast<unsigned>(i) * 2654435761u);
        rig.state->trading.pending_intents[id] =
            json{{"limitPrice", 101.5},
                 {"orderTag", id},
                 {"productType", "INTRADAY"},
                 {"qty", 75},
                 {"side", 1},
                 {"stopPrice", 0},
                 {"symbol", symbol_of(static_cast<std::size_t>(i))},
                 {"type", 1},
                 {"validity", "DAY"}};
      }
    }
    for (auto _ : bench) {
      auto saved =
          runtime.block_on(fyers_backend::execution::fyers_save_pending_intents(rig.state));
      if (!saved) {
        bench.SkipWithError(saved.error().c_str());
        break;
      }
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FyersJournalSave)->Arg(10)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
