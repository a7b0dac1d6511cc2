// The Kotak position context: one refresh of a 500-item position book, and snapshot reads while
// refreshes run.
//
// BM_KotakPositionsRefresh/<rows>: everything a positions refresh does besides the broker's round
// trip, for a 500-item reply in the published sample's shape (texts for every number) against a
// registry of 10,000 or 200,000 rows: the reply text read as JSON, every item resolved by
// (segment, symbol) in its own registry snapshot and turned into a row, the context replaced
// under the sync lock (entry prices carried over from the previous map), and the sorted
// snapshot. Goal: under 5 ms, and the 200,000-row registry at most 20 % slower.
//
// BM_KotakPositionSnapshot/<mode>: one position_context_snapshot of the 500 rows, idle (0), while
// another thread refreshes the context back to back (1), and while a fetch holds the sync lock
// without end, as a hung broker request does (2). `p99_us` and `max_us` beside the mean.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_positions
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace reg = revud_iri_diradad::market::registry;
namespace pc = revud_iri_diradad::trading::position_context;
namespace lib = revud_iri_diradad::lib;
using nlohmann::json;

constexpr int kItems = 500;

std::string symbol(int i) {
  return "NIFTY26MAR" + std::to_string(20000 + i) + "CE";
}

std::shared_ptr<revud_iri_diradad::market::broadcast::MarketState> market_with(int rows) {
  std::vector<reg::KotakInstrument> out;
  out.reserve(static_cast<std::size_t>(rows));
  for (int i = 1; i <= rows; ++i) {
    reg::KotakInstrument r;
    r.instrument_token = std::to_string(i);
    r.exchange_segment = "nse_fo";
    r.trading_symbol = symbol(i);
    r.instrument_name = "NIFTY";
    r.option_type = "CE";
    r.strike_price = 20000.0 + i;
    r.expiry = "26MAR2026";
    r.lot_size = 75;
    out.push_back(std::move(r));
  }
  auto market = std::make_shared<revud_iri_diradad::market::broadcast::MarketState>();
  market->kotak_install_registry(reg::kotak_build_registry(std::move(out)));
  return market;
}

// 500 positions spread over the registry, as Kotak writes them.
std::string reply_text(int rows) {
  json data = json::array();
  for (int k = 0; k < kItems; ++k) {
    const int i = 1 + static_cast<int>((static_cast<long long>(k) * 7919) % rows);
    data.push_back({{"actId", "ABCXYZ61"},
                    {"exSeg", "nse_fo"},
                    {"trdSym", symbol(i)},
                    {"tok", std::to_string(i)},
                    {"prod", k % 3 ? "NRML" : "MIS"},
                    {"flBuyQty", "150"},
                    {"cfBuyQty", "0"},
                    {"flSellQty", std::to_string(75 * (k % 3))},
                    {"cfSellQty", "0"},
                    {"buyAmt", "15000.00"},
                    {"cfBuyAmt", "0.00"},
                    {"sellAmt", "9037.50"},
                    {"cfSellAmt", "0.00"},
                    {"lotSz", "75"},
                    {"multiplier", "1"},
                    {"hsUpTm", "2026/07/24 12:57:46"},
                    {"updRecvTm", 1784878066658915084LL}});
  }
  return foundation::json::write(json{{"data", data}, {"stCode", 200}, {"stat", "ok"}});
}

rt::Task<std::size_t> refresh(std::shared_ptr<lib::KotakTradingState> trading, std::string text) {
  auto sync = co_await trading->positions.sync.lock();
  auto reply = foundation::json::parse(text);
  if (!reply) co_return 0;
  auto rows = pc::kotak_position_rows_of_reply(*trading->market, std::move(*reply));
  if (!rows) co_return 0;
  co_await pc::replace_position_context(trading, std::move(*rows));
  auto snapshot = co_await pc::position_context_snapshot(trading);
  co_return snapshot.positions.size();
}

void BM_KotakPositionsRefresh(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  rt::Runtime runtime(2);
  auto trading = lib::new_kotak_trading_state({}, market_with(rows));
  const std::string text = reply_text(rows);
  if (runtime.block_on(refresh(trading, text)) != kItems) {
    state.SkipWithError("the reply did not read into 500 rows");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.block_on(refresh(trading, text)));
  }
  state.counters["items"] = kItems;
}
BENCHMARK(BM_KotakPositionsRefresh)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_KotakPositionSnapshot(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  rt::Runtime runtime(3);
  auto trading = lib::new_kotak_trading_state({}, market_with(10'000));
  const std::string text = reply_text(10'000);
  (void)runtime.block_on(refresh(trading, text));

  std::atomic<bool> stop{false};
  std::thread refresher;
  rt::JoinHandle<void> holder;
  if (mode == 1) {
    refresher = std::thread([&] {
      while (!stop.load()) (void)runtime.block_on(refresh(trading, text));
    });
  } else if (mode == 2) {
    auto t = trading;
    holder = rt::spawn(runtime.executor(), [t]() -> rt::Task<void> {
      auto sync = co_await t->positions.sync.lock();
      co_await rt::sleep(std::chrono::hours(1));
    });
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = runtime.block_on(pc::position_context_snapshot(trading));
    const auto took = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(snapshot.positions.data());
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  stop = true;
  if (refresher.joinable()) refresher.join();
  holder.abort();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_KotakPositionSnapshot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
