// A small book for the rule evaluation tests: positions, settings, an armed session, live prices
// and option chains on a manual monotonic clock, and one evaluation pass over them; and the
// finished submissions with their order books that the tracking of a rule's orders reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/evaluator/evaluator.h"
#include "app/src/automation/state.h"

namespace automation_rules_testing {

namespace am = app::automation::model;
namespace au = app::automation;

inline constexpr const char* kExpiry = "2025-01-30";

// An NFO position in NRML of `net` units with a lot of 75 unless told; bought or sold quantities
// as opened in one go.
inline am::Position position(std::uint32_t token, std::int64_t net,
                             std::optional<std::uint32_t> lot = 75, std::string segment = "NFO") {
  am::Position p;
  p.account_id = "AB1234";
  p.exchange_instrument_id = token;
  p.exchange_segment = std::move(segment);
  p.trading_symbol = "NIFTY25JAN" + std::to_string(token) + (net < 0 ? "PE" : "CE");
  p.product_type = "NRML";
  p.net_qty = net;
  p.market_lot = lot;
  if (net > 0) p.buy_qty = net;
  if (net < 0) p.sell_qty = -net;
  return p;
}

struct Book {
  foundation::runtime::ManualMonotonicClock clock;
  au::PriceState prices;
  au::Settings settings;
  au::ArmedSession session;
  std::vector<am::Position> positions;
  au::Cycles cycles;

  Book() { settings.execution = nlohmann::json{{"triggerTicks", 1}}; }

  // The number of confirming ticks the rules need.
  void ticks(int n) { settings.execution["triggerTicks"] = n; }
  // A last price received now.
  void price(std::uint32_t token, double value) { prices.ticks[token] = {value, clock.now()}; }
  void spot(const std::string& index, double value) {
    prices.keyed_prices[index] = {value, clock.now()};
  }
  // Arms: the baseline of the positions as they are now.
  void arm() { session.baseline = au::arming_baseline(positions); }
  void advance(std::chrono::milliseconds d) { clock.advance(d); }

  std::optional<au::Plan> pass() {
    return app::automation::evaluator::evaluate_rules(settings, session, positions, prices, cycles,
                                                      clock);
  }

  // A fetched chain of `index` whose row i has `strikes[i]` with call ce + i and put pe + i.
  void chain(const std::string& index, const std::vector<double>& strikes, std::uint32_t ce,
             std::uint32_t pe) {
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < strikes.size(); ++i) {
      rows.push_back({{"strike", strikes[i]},
                      {"ce_id", ce + static_cast<std::uint32_t>(i)},
                      {"pe_id", std::to_string(pe + i)}});
    }
    prices.chains[{index, kExpiry}] = {{"index", index}, {"rows", std::move(rows)}};
  }
};

// What one broker order of a submission filled: units and average price.
struct OrderFill {
  std::int64_t quantity;
  double price;
};

// The finished submission of `p`: one broker order per fill, reported into `book` in Kite's keys
// (COMPLETE when it filled the planned quantity, else CANCELLED).
inline au::Submission finished_submission(const au::Plan& p, const std::vector<OrderFill>& fills,
                                          bool stopped, std::vector<nlohmann::json>& book) {
  au::Submission s;
  s.entry_stopped = stopped;
  s.pending.unknown = false;
  s.plan = p;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const std::string id = "25012200000" + std::to_string(i);
    s.pending.ids.push_back(id);
    s.sources[id] = i;
    const bool complete = i < p.orders.size() && fills[i].quantity == p.orders[i].quantity;
    book.push_back({{"order_id", id},
                    {"status", complete ? "COMPLETE" : "CANCELLED"},
                    {"filled_quantity", fills[i].quantity},
                    {"average_price", fills[i].price}});
  }
  return s;
}

// The key of `p`'s stop-loss or target trigger.
inline std::string row_trigger(const am::Position& p, const char* kind) {
  return "row:" + am::position_key(p) + ":" + kind;
}

}  // namespace automation_rules_testing
