/*
 * Runs the rule families over one shared `Pass` and hands back the plan of the first that ends it.
 * The pass is built once, so all families judge the same positions and the same moment. The
 * functions after `evaluate_rules` are the shared tools: they read tick counts and numbers from
 * loosely typed JSON, turn a condition seen over several ticks into a trigger, and assemble the
 * plan.
 */
#include "app/src/automation/evaluator/evaluator.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/src/automation/evaluator/global_rules.h"
#include "app/src/automation/evaluator/pass.h"
#include "app/src/automation/evaluator/position_rules.h"
#include "app/src/automation/evaluator/price_rules.h"
#include "app/src/automation/evaluator/straddle_rules.h"
#include "foundation/src/json/members.h"

namespace app::automation::evaluator {

using foundation::runtime::MonotonicClock;
using foundation::runtime::TimePoint;

namespace {

constexpr std::uint64_t kDefaultTriggerTicks = 3;

// Step 1: trigger ticks, open and watched positions; step 2: the values the global rules compare.
Pass start_pass(const Settings& settings, ArmedSession& session,
                std::span<const model::Position> positions, const PriceState& prices,
                const Cycles& cycles, const MonotonicClock& clock) {
  // `open` and `watched` hold pointers into `positions`, so the pass must not outlive the caller's
  // span.
  Pass pass{settings, session, positions, prices, cycles, clock, clock.now()};
  pass.ticks = trigger_ticks(settings.execution);
  pass.open.reserve(positions.size());
  pass.watched.reserve(positions.size());
  for (const auto& p : positions) {
    if (p.net_qty == 0 || !model::is_derivative_segment(p.exchange_segment)) continue;
    pass.open.push_back(&p);
    auto key = model::position_key(p);
    const auto base = session.baseline.find(key);
    // Comparing all three quantities catches trades that leave the net unchanged: armed at net 50,
    // bought 50, sold 0, then 25 more bought and sold gives 50, 75, 25, and the position is no
    // longer watched.
    if (base != session.baseline.end() &&
        base->second == Quantities{p.net_qty, p.buy_qty, p.sell_qty}) {
      pass.watched.push_back({&p, std::move(key)});
    }
  }
  // Gets the full list, flat and non-derivative positions included, not just `open`.
  pass.account_pnl = account_pnl(positions, prices, clock);
  pass.straddle_premium = atm_straddle_premium(settings.global, prices, clock);
  return pass;
}

}  // namespace

std::optional<Plan> evaluate_rules(const Settings& settings, ArmedSession& session,
                                   std::span<const model::Position> positions,
                                   const PriceState& prices, const Cycles& cycles,
                                   const MonotonicClock& clock) {
  Pass pass = start_pass(settings, session, positions, prices, cycles, clock);
  if (!pass.open.empty()) {
    // An end may carry no plan; returning it still keeps the later families from being judged on
    // this tick.
    if (auto end = global_protection(pass)) return std::move(end->plan);
  }
  if (auto end = position_protection(pass)) return std::move(end->plan);
  if (auto end = straddle_exits(pass)) return std::move(end->plan);
  if (auto end = price_rules(pass)) return std::move(end->plan);
  if (auto end = straddle_entries(pass)) return std::move(end->plan);
  return std::nullopt;
}

std::uint64_t trigger_ticks(const nlohmann::json& execution) {
  const nlohmann::json* ticks = foundation::json::find_member(execution, "triggerTicks");
  if (ticks == nullptr) return kDefaultTriggerTicks;
  if (ticks->is_number_unsigned()) return ticks->get<std::uint64_t>();
  // The JSON parser stores non-negative integers as unsigned; this branch serves signed values set
  // in code and turns negative ones away.
  if (ticks->is_number_integer()) {
    const auto n = ticks->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return kDefaultTriggerTicks;
}

bool confirm_trigger(ArmedSession& session, const std::string& key, double price,
                     Condition condition, std::uint64_t ticks, TimePoint now) {
  if (session.fired.contains(key)) return false;
  if (condition == Condition::Undecided) {
    session.confirmations.erase(key);
    return false;
  }
  TriggerConfirmation& entry = session.confirmations[key];
  // With 3 ticks needed, prices 100, 101, 101, 102 that all meet the condition count 1, 2, 2, 3,
  // and the trigger fires on the fourth.
  const std::uint64_t need = ticks == 0 ? 1 : std::min(ticks, kMaxTriggerTicks);
  // Repeated prices do not renew `last_tick`: 100 at 0 s, 100 again at 10 s and 101 at 16 s leave
  // a gap of 16 s, so the count starts over at 1.
  if (entry.last_tick && now - *entry.last_tick > kConfirmWindow) {
    entry.last_tick.reset();
    entry.count = 0;
  }
  if (condition == Condition::Unmet) {
    entry.last_tick.reset();
    entry.count = 0;
    return false;
  }
  // A repeated price adds nothing, yet a trigger that has reached its count keeps firing until its
  // key is in `fired` or the count is reset.
  if (entry.last_tick && price == entry.last_price) return entry.count >= need;
  entry.last_price = price;
  entry.last_tick = now;
  // Stopping at 255 changes no result, as at most 20 are needed.
  if (entry.count < 255) ++entry.count;
  return entry.count >= need;
}

Plan new_plan(std::string key, std::vector<Order> orders, std::vector<Order> next,
              std::span<const model::Position* const> positions) {
  Plan plan;
  plan.key = std::move(key);
  // Must run before the two lists are moved into the plan below.
  for (const auto* list : {&orders, &next}) {
    for (const auto& order : *list) {
      if (!order.exit) plan.require_flat.push_back(order);
    }
  }
  for (const auto* p : positions) {
    plan.expected.insert_or_assign(model::position_key(*p),
                                   Quantities{p->net_qty, p->buy_qty, p->sell_qty});
  }
  plan.orders = std::move(orders);
  plan.next = std::move(next);
  return plan;
}

std::optional<double> is_positive_number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  // The finite test also stops NaN, for which `v <= 0.0` is false.
  if (!std::isfinite(v) || v <= 0.0) return std::nullopt;
  return v;
}

bool quantity_fits_lot(std::uint64_t quantity, const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* lot = foundation::json::find_member(object, key);
  if (lot == nullptr) return false;
  // Stays 0 for a lot that is no positive integer, which also guards the modulo below. With a lot
  // of 75, 150 fits and 100 does not; a quantity of 0 fits every valid lot.
  std::uint64_t size = 0;
  if (lot->is_number_unsigned()) {
    size = lot->get<std::uint64_t>();
  } else if (lot->is_number_integer() && lot->get<std::int64_t>() > 0) {
    size = static_cast<std::uint64_t>(lot->get<std::int64_t>());
  }
  return size > 0 && quantity % size == 0;
}

}  // namespace app::automation::evaluator
