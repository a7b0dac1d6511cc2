// One rule evaluation pass on a realistic book, on one core: 60 positions (55 open, 5 closed), of
// which 40 are watched with a stop-loss and a target and 10 of those trail; the four account and
// ATM-straddle limits set; option chains of 4 underlyings x 100 rows in the price state, every
// leg and spot with a fresh price. No rule fires, so every pass runs every section to its end;
// the positions' prices move by a tick between passes, so trailing entries and confirmations are
// worked on as in a live session. The pass holds the price state's and the automation state's
// locks, as the runtime loop does, so the market socket waits for it.
//
// The second benchmark runs the same book with the option seller's rules added: option chains of
// SENSEX and BANKEX too, one price-check, one price-action and one price-difference rule per index
// (18) on a short call and a short put of each index, and 6 straddle rules of which 3 have active
// sold cycles with hedges (2 main and 2 hedge positions each) still entering in slices. Again no
// rule fires: the price legs stay inside their bands or below their triggers, the straddle
// premiums stay on the wrong side of their triggers and the cycles between stop and target.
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
constexpr const char* kUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                        "MIDCPNIFTY", "SENSEX",    "BANKEX"};
constexpr std::size_t kProtectedChains = 4;  // the chains of the protected book
constexpr std::size_t kStraddleRules = 6;
constexpr std::size_t kActiveCycles = 3;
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

  explicit Book(bool option_rules = false) {
    const std::size_t chains = option_rules ? std::size(kUnderlyings) : kProtectedChains;
    for (std::size_t c = 0; c < chains; ++c) {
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
    if (option_rules) add_option_rules();
  }

  am::Position option_position(std::size_t chain, std::size_t row, bool put, std::int64_t net) {
    am::Position p;
    p.account_id = "AB1234";
    p.exchange_instrument_id = ce_token(chain, row) + (put ? 1 : 0);
    p.exchange_segment = chain >= kProtectedChains ? "BFO" : "NFO";
    p.trading_symbol =
        std::string(kUnderlyings[chain]) + "25JAN" + std::to_string(row) + (put ? "PE" : "CE");
    p.product_type = "NRML";
    p.net_qty = net;
    p.buy_qty = net > 0 ? net : 0;
    p.sell_qty = net < 0 ? -net : 0;
    p.market_lot = 75;
    p.entry_price = 100.0;
    p.sell_avg = net < 0 ? 100.0 : 0.0;
    p.buy_avg = net > 0 ? 100.0 : 0.0;
    p.instrument = {
        {"underlying", kUnderlyings[chain]}, {"expiry", kExpiry}, {"optionType", put ? "PE" : "CE"}};
    position_tokens.push_back(p.exchange_instrument_id);
    prices.ticks[p.exchange_instrument_id] = {100.0, clock.now()};
    return p;
  }

  au::Leg leg_of(const am::Position& p) {
    au::Leg leg;
    leg.position_key = am::position_key(p);
    leg.lifecycle = {p.net_qty, p.buy_qty, p.sell_qty};
    leg.order = {p.exchange_instrument_id, p.exchange_segment, p.product_type,
                 p.net_qty < 0 ? -p.net_qty : p.net_qty, p.net_qty > 0, false};
    leg.average = 100.0;
    return leg;
  }

  void add_option_rules() {
    auto& state = automation->state;
    auto& rules = state.journal.settings.rules;
    for (std::size_t c = 0; c < std::size(kUnderlyings); ++c) {
      // A short call and a short put away from the protected positions' rows, watched since arming.
      const auto call = option_position(c, 90, false, -150);
      const auto put = option_position(c, 86, true, -150);
      for (const auto* p : {&call, &put}) {
        state.positions.push_back(*p);
        state.session->baseline[am::position_key(*p)] = {p->net_qty, p->buy_qty, p->sell_qty};
      }
      const std::string id = std::to_string(c);
      const json legs = {{"ceInstrumentId", call.exchange_instrument_id},
                         {"peInstrumentId", std::to_string(put.exchange_instrument_id)}};
      json check = {{"enabled", true},          {"uniqueId", "check" + id},
                    {"index", kUnderlyings[c]}, {"ceTriggerValue", 1e6},
                    {"peTriggerValue", 1e6},    {"action", "shift"},
                    {"moveAwaySteps", 2}};
      json action = {{"enabled", true},          {"uniqueId", "action" + id},
                     {"index", kUnderlyings[c]}, {"cePts", 50},
                     {"pePts", 50},              {"action", "exit"},
                     {"steps", 1}};
      check.update(legs);
      action.update(legs);
      rules["priceCheckRules"].push_back(std::move(check));
      rules["priceActionRules"].push_back(std::move(action));
      rules["priceDiffRules"].push_back({{"enabled", true},
                                         {"uniqueId", "diff" + id},
                                         {"index", kUnderlyings[c]},
                                         {"triggerValue", 1e6},
                                         {"way", "move_away"}});
    }
    for (std::size_t s = 0; s < kStraddleRules; ++s) {
      const std::string id = "straddle" + std::to_string(s);
      rules["straddleRules"].push_back({{"enabled", true},
                                        {"uniqueId", id},
                                        {"index", kUnderlyings[s]},
                                        {"expiry", kExpiry},
                                        {"triggerValue", 1e6},
                                        {"comparator", ">"},
                                        {"strikeMode", "atm"},
                                        {"atmOffset", 1},
                                        {"quantity", 150},
                                        {"entryMode", "conditional_slices"},
                                        {"sliceQuantity", 75},
                                        {"side", "sell"},
                                        {"slPoints", 1000},
                                        {"targetPoints", 1000},
                                        {"autoHedgeEnabled", true},
                                        {"autoHedgeDistance", 5}});
      if (s >= kActiveCycles) continue;
      // A sold straddle of the first slice on row 92 behind hedges on rows 97 and 87.
      au::Cycle cycle;
      const am::Position legs[] = {option_position(s, 92, false, -75),
                                   option_position(s, 92, true, -75),
                                   option_position(s, 97, false, 75),
                                   option_position(s, 87, true, 75)};
      for (const auto& p : legs) state.positions.push_back(p);
      cycle.main = {leg_of(legs[0]), leg_of(legs[1])};
      cycle.hedges = {leg_of(legs[2]), leg_of(legs[3])};
      cycle.stop = 1000;
      cycle.target = 1000;
      cycle.total = 150;
      cycle.slice_quantity = 75;
      const std::string key = "straddleRules:" + id;
      state.journal.cycles.active[key] = std::move(cycle);
      state.journal.cycles.entries[key] = 1;
    }
  }

  // Every position's price a tick up or down from 100.
  void move_prices(std::size_t pass) {
    const double price = pass % 2 == 0 ? 100.0 : 100.05;
    for (const auto token : position_tokens) prices.ticks[token].price = price;
  }
};

void run_passes(benchmark::State& bench, Book& book) {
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
void BM_EvaluateRules(benchmark::State& bench) {
  Book book;
  run_passes(bench, book);
}
BENCHMARK(BM_EvaluateRules)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_EvaluateRulesWithOptionRules(benchmark::State& bench) {
  Book book(true);
  run_passes(bench, book);
}
BENCHMARK(BM_EvaluateRulesWithOptionRules)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
