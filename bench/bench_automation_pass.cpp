// One rule evaluation pass on a realistic book, on one core: 60 positions (55 open, 5 closed), of
// which 40 are watched with a stop-loss and a target and 10 of those trail; the four account and
// ATM-straddle limits set; option chains of 4 underlyings x 100 rows in the price state, every
// leg and spot with a fresh price. No rule fires, so every pass runs every section to its end;
// the positions' prices move by a tick between passes, so trailing entries and confirmations are
// worked on as in a live session. The pass holds the price state's and the automation state's
// locks, as the runtime loop does, so the market socket waits for it.
//
// Reported: the cost of one pass in microseconds (median and 99th percentile) and the heap
// allocations per pass.
#include "app/src/automation/evaluator/evaluator.h"
#include "app/src/automation/state.h"
#include "bench/allocation_count.h"
#include "bench/percentiles.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace am = app::automation::model;
using nlohmann::json;

constexpr const char* kExpiry = "2025-01-30";
constexpr const char* kUnderlyings[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"};
constexpr std::size_t kRows = 100;
constexpr std::size_t kPositions = 60;
constexpr std::size_t kClosed = 5;
constexpr std::size_t kWatched = 40;
constexpr std::size_t kTrailing = 10;

std::uint32_t ce_token(std::size_t chain, std::size_t row) {
  return static_cast<std::uint32_t>(100000 * (chain + 1) + 2 * row);
}

struct Book {
  foundation::runtime::ManualMonotonicClock clock;
  au::PriceState prices;
  std::shared_ptr<au::Automation> automation = au::new_automation_state();
  std::vector<std::uint32_t> position_tokens;

  Book() {
    for (std::size_t c = 0; c < std::size(kUnderlyings); ++c) {
      const double spot = 20000.0 + 5000.0 * static_cast<double>(c);
      json rows = json::array();
      for (std::size_t r = 0; r < kRows; ++r) {
        const double strike = spot - 50.0 * (kRows / 2.0) + 50.0 * static_cast<double>(r);
        rows.push_back({{"strike", strike},
                        {"ce_id", ce_token(c, r)},
                        {"pe_id", ce_token(c, r) + 1},
                        {"ce_lot", 75},
                        {"pe_lot", 75}});
        const double distance = strike - spot;
        prices.ticks[ce_token(c, r)] = {std::max(0.05, 150.0 - distance / 2), clock.now()};
        prices.ticks[ce_token(c, r) + 1] = {std::max(0.05, 150.0 + distance / 2), clock.now()};
      }
      prices.chains[{kUnderlyings[c], kExpiry}] = {
          {"index", kUnderlyings[c]}, {"rows", std::move(rows)}, {"atm_strike", spot}};
      prices.keyed_prices[kUnderlyings[c]] = {spot + 10.0, clock.now()};
    }

    auto& state = automation->state;
    for (std::size_t i = 0; i < kPositions; ++i) {
      am::Position p;
      p.account_id = "AB1234";
      p.exchange_instrument_id = ce_token(i % 4, 20 + i) + (i % 2);
      p.exchange_segment = i % 3 == 0 ? "nse_fo" : "NFO";
      p.trading_symbol = std::string(kUnderlyings[i % 4]) + "25JAN" + std::to_string(20000 + i) +
                         (i % 2 == 0 ? "CE" : "PE");
      p.product_type = i % 5 == 0 ? "MIS" : "NRML";
      const std::int64_t lots = 1 + static_cast<std::int64_t>(i % 4);
      p.net_qty = i < kClosed ? 0 : (i % 2 == 0 ? 75 : -75) * lots;
      p.buy_qty = p.net_qty > 0 ? p.net_qty : 0;
      p.sell_qty = p.net_qty < 0 ? -p.net_qty : 0;
      p.market_lot = 75;
      p.entry_price = 100.0;
      p.buy_avg = p.net_qty > 0 ? 100.0 : 0.0;
      p.sell_avg = p.net_qty < 0 ? 100.0 : 0.0;
      p.last_price = 100.0;
      p.unrealized_mtm = 0.0;
      if (i < kClosed) p.realized_mtm = 1250.0;
      state.positions.push_back(p);
      position_tokens.push_back(p.exchange_instrument_id);
      prices.ticks[p.exchange_instrument_id] = {100.0, clock.now()};
    }

    au::ArmedSession session;
    auto& rows = state.journal.settings.rows;
    std::size_t watched = 0;
    for (const auto& p : state.positions) {
      if (p.net_qty == 0 || watched == kWatched) continue;
      const auto key = am::position_key(p);
      session.baseline[key] = {p.net_qty, p.buy_qty, p.sell_qty};
      const bool long_position = p.net_qty > 0;
      rows.rowSls[key] = long_position ? 50.0 : 200.0;
      rows.rowTargets[key] = long_position ? 200.0 : 50.0;
      rows.rowSlExitFractions[key] = 0.5;
      if (watched < kTrailing) {
        au::Trailing trailing{true, std::nullopt, 100.0, std::nullopt, "immediate", "1:2"};
        rows.rowTrailingConfigs[key] = trailing;
        session.trailing[key] = trailing;
      }
      ++watched;
    }
    state.session = std::move(session);

    state.journal.settings.global = {{"accountSL", -1e9},          {"accountTarget", 1e9},
                                     {"atmStraddleSL", 1e6},       {"atmStraddleTarget", 0.01},
                                     {"accountSLExitFraction", 1}, {"index", "NIFTY"},
                                     {"expiry", kExpiry}};
    state.journal.settings.execution = {
        {"triggerTicks", 3},
        {"trailingSL", {{"mode", "immediate"}, {"ratio", "1:2"}}},
        {"orderDefaults", {{"timeInForce", "DAY"}, {"productType", "NRML"}}},
        {"marketProtection", {{"enabled", false}, {"percentage", 2}}},
        {"freezeLimitEnabled", true},
        {"freezeLimits", {{"NIFTY", 1800}, {"BANKNIFTY", 900}}},
        {"cancelAllOrdersBeforeExit", false}};
    state.journal.settings.rules = {{"priceCheckRules", json::array()},
                                    {"priceDiffRules", json::array()},
                                    {"priceActionRules", json::array()},
                                    {"straddleRules", json::array()}};
  }

  // Every position's price a tick up or down from 100.
  void move_prices(std::size_t pass) {
    const double price = pass % 2 == 0 ? 100.0 : 100.05;
    for (const auto token : position_tokens) prices.ticks[token].price = price;
  }
};

void BM_EvaluateRules(benchmark::State& bench) {
  Book book;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  std::uint64_t allocations = 0;
  std::size_t plans = 0;
  std::size_t n = 0;
  for (auto _ : bench) {
    book.move_prices(n++);
    const std::uint64_t before = bench_support::allocations();
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard prices_lock(book.prices.mu);
      std::lock_guard state_lock(book.automation->mu);
      auto& state = book.automation->state;
      const auto plan = app::automation::evaluator::evaluate_rules(
          state.journal.settings, *state.session, state.positions, book.prices,
          state.journal.cycles, book.clock);
      plans += plan.has_value();
    }
    const auto end = std::chrono::steady_clock::now();
    allocations += bench_support::allocations() - before;
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  if (plans != 0) {
    bench.SkipWithError("a rule fired on the benchmark book");
    return;
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
  bench_support::report_median_p99_us(bench, micros);
  bench.counters["allocs_per_pass"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::size_t>(n, 1));
}
BENCHMARK(BM_EvaluateRules)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
