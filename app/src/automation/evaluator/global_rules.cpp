/*
 * Adds up the P&L of the derivatives book and the ATM straddle price, and turns the first
 * confirmed account-wide limit into a plan over every open position. account_pnl and
 * atm_straddle_premium give no figure at all when a price they need is not fresh, never a partial
 * one. global_protection reads both figures from the Pass, so they must be filled in before it
 * runs. It walks one rule table in order and hands each outcome to confirm_trigger, which decides
 * when a condition has held long enough to act on.
 */
#include "app/src/automation/evaluator/global_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/automation/evaluator/rule_fields.h"
#include "foundation/src/json/members.h"

namespace app::automation::evaluator {

using foundation::json::find_member;
using foundation::runtime::MonotonicClock;

namespace {

enum class Compared { AccountPnl, StraddlePremium };

// One row of the table below. Row order is priority, because the first confirmed rule ends the
// pass.
struct GlobalRule {
  const std::string key;  // trigger and plan key
  const char* fraction;   // member holding the exit fraction
  Compared value;
  bool at_or_below;  // fires at or below the level, else at or above
};

// Keys kept as strings: the confirmation maps are looked up by std::string on every pass.
const GlobalRule kGlobalRules[] = {
    {"accountSL", "accountSLExitFraction", Compared::AccountPnl, true},
    {"accountTarget", "accountTargetExitFraction", Compared::AccountPnl, false},
    {"atmStraddleSL", "atmStraddleSLExitFraction", Compared::StraddlePremium, false},
    {"atmStraddleTarget", "atmStraddleTargetExitFraction", Compared::StraddlePremium, true},
};

// With accountSL at -5000, a P&L of -5000 already meets the stop, while -4999.5 does not.
Condition rule_condition(const GlobalRule& rule, const nlohmann::json& global,
                         std::optional<double> value) {
  if (!value || !global.is_object()) return Condition::Undecided;
  const nlohmann::json* level = find_member(global, rule.key);
  if (level == nullptr || !level->is_number()) return Condition::Undecided;
  const double limit = level->get<double>();
  // A NaN value compares false either way.
  return condition_of(rule.at_or_below ? *value <= limit : *value >= limit);
}

double exit_fraction(const nlohmann::json& global, const char* member) {
  const nlohmann::json* fraction = find_member(global, member);
  // A missing, null or text fraction means a full exit. A number is passed on unchanged, and
  // exit_order_for_fraction decides whether it yields an order.
  return fraction != nullptr && fraction->is_number() ? fraction->get<double>() : 1.0;
}

}  // namespace

std::optional<double> account_pnl(std::span<const model::Position> positions,
                                  const PriceState& prices, const MonotonicClock& clock) {
  double pnl = 0.0;
  for (const auto& p : positions) {
    if (!model::is_derivative_segment(p.exchange_segment)) continue;
    double price = 0.0;
    // A closed position needs no price: its net quantity of 0 cancels every price term below, so a
    // stale quote for it cannot block the total.
    if (p.net_qty != 0) {
      const auto fresh = model::fresh_price(prices, p.exchange_instrument_id, clock);
      if (!fresh) return std::nullopt;
      price = *fresh;
    }
    const double net = static_cast<double>(p.net_qty);
    // Without a reported figure only the matched quantity counts: 100 bought at 50 and 60 sold at
    // 55 give (55 - 50) * 60 = 300 before the multiplier.
    const double realized =
        p.realized_mtm ? *p.realized_mtm
                       : (p.sell_avg - p.buy_avg) *
                             static_cast<double>(std::min(p.sell_qty, p.buy_qty)) * p.multiplier;
    double unrealized = 0.0;
    if (p.last_price && p.unrealized_mtm) {
      // Adds only the move since the reported figure: 400 reported at price 10 with 50 held
      // becomes 400 + 50 * (12 - 10) = 500 at price 12.
      unrealized = *p.unrealized_mtm + net * (price - *p.last_price) * p.multiplier;
    } else {
      const double entry = p.entry_price > 0.0 ? p.entry_price
                           : p.net_qty < 0     ? p.sell_avg
                                               : p.buy_avg;
      // The signed quantity makes a falling price a gain for a short: -50 * (90 - 100) = 500.
      unrealized = net * (price - entry) * p.multiplier;
    }
    pnl += realized + unrealized;
  }
  return pnl;
}

std::optional<double> atm_straddle_premium(const nlohmann::json& global, const PriceState& prices,
                                           const MonotonicClock& clock) {
  const nlohmann::json* chain = chain_named_by(prices, global, "index", "expiry");
  if (chain == nullptr) return std::nullopt;
  const nlohmann::json* rows = find_member(*chain, "rows");
  if (rows == nullptr || !rows->is_array()) return std::nullopt;
  const auto atm = model::atm_row_index(prices, *chain, clock);
  // The index is checked against this row array because indexing a const JSON array past its end
  // is undefined.
  if (!atm || *atm >= rows->size()) return std::nullopt;
  const nlohmann::json& row = (*rows)[*atm];
  double premium = 0.0;
  for (const char* leg : {"ce_id", "pe_id"}) {
    const auto token = row_token(row, leg);
    const auto price = token ? model::fresh_price(prices, *token, clock) : std::nullopt;
    // A sum with one leg missing would be too low and could wrongly meet the straddle target.
    if (!price) return std::nullopt;
    premium += *price;
  }
  return premium;
}

SectionResult global_protection(Pass& pass) {
  const nlohmann::json& global = pass.settings.global;
  for (const auto& rule : kGlobalRules) {
    const auto value =
        rule.value == Compared::AccountPnl ? pass.account_pnl : pass.straddle_premium;
    const Condition condition = rule_condition(rule, global, value);
    // Undecided rules are reported too, with 0.0 standing in for the unavailable value.
    if (!confirm_trigger(pass.session, rule.key, value.value_or(0.0), condition, pass.ticks,
                         pass.now)) {
      continue;
    }
    const double fraction = exit_fraction(global, rule.fraction);
    std::vector<Order> orders;
    orders.reserve(pass.open.size());
    for (const auto* p : pass.open) {
      auto order = model::exit_order_for_fraction(*p, fraction);
      // One position without an order discards those already built and ends the pass, so no
      // partial exit of the book goes out.
      if (!order) return PassEnd{};
      orders.push_back(std::move(*order));
    }
    return PassEnd{new_plan(rule.key, std::move(orders), {}, pass.open)};
  }
  return std::nullopt;
}

}  // namespace app::automation::evaluator
