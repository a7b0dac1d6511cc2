/*
 * Enters and exits straddles, a call and a put of one strike traded on the same side, in two
 * sections that each end the pass with their first plan. Entries run over the rules: judge_entry
 * finds the strike, compares the summed premium with the trigger, confirms it, sizes the orders
 * and hands them to unhedged_entry or hedged_entry. Exits run over the active cycles instead, so a
 * cycle whose rule is gone is still handled. The rule key links the two: an active cycle under it
 * turns an entry into a continuation for the remaining quantity.
 */
#include "app/src/automation/evaluator/straddle_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/src/automation/evaluator/rule_fields.h"
#include "app/src/automation/straddle/cycle.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

namespace app::automation::evaluator {

using foundation::json::find_member;
using foundation::json::integer_member;
using foundation::json::string_member;

namespace {

// Both limits count chain rows. A larger setting is cut to the limit, not refused, and the index
// sums stay far from overflow.
constexpr std::int64_t kMaxAtmOffset = 200;
constexpr std::int64_t kMaxHedgeDistance = 200;

double points(const nlohmann::json& rule, std::string_view key) {
  const nlohmann::json* value = find_member(rule, key);
  return value != nullptr ? is_positive_number(*value).value_or(0.0) : 0.0;
}

// A JSON integer clamped to [-limit, limit]; none for any other value. Integers beyond the
// signed range are read as unsigned and clamp to `limit`.
std::optional<std::int64_t> clamped_integer(const nlohmann::json* value, std::int64_t limit) {
  if (value == nullptr) return std::nullopt;
  // Must come first, as nlohmann's is_number_integer is also true for unsigned values; read as
  // signed, one above the signed range would turn negative and clamp to the wrong end. With a
  // limit of 200, 500 gives 200 and -500 gives -200.
  if (value->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(),
                                                             static_cast<std::uint64_t>(limit)));
  }
  if (value->is_number_integer()) return std::clamp(value->get<std::int64_t>(), -limit, limit);
  return std::nullopt;
}

// The recorded entry count at which a rule begins no new cycle; a missing, negative, fractional or
// zero `counter` gives 1.
std::uint64_t cycle_counter(const nlohmann::json& rule) {
  const auto counter = non_negative_integer(find_member(rule, "counter"));
  return counter ? std::max<std::uint64_t>(*counter, 1) : 1;
}

// The row the rule trades, as an index into `rows`.
std::optional<std::size_t> strike_row(const Pass& pass, const nlohmann::json& rule,
                                      const nlohmann::json& chain, const nlohmann::json& rows,
                                      const Cycle* cycle) {
  if (cycle != nullptr && !cycle->main.empty()) {
    // A cycle that already has main legs stays on its strike, found by the token of its first
    // order, so later slices do not follow a moving at-the-money row.
    const std::uint32_t token = cycle->main.front().order.token;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (row_token(rows[i], "ce_id") == token || row_token(rows[i], "pe_id") == token) return i;
    }
    return std::nullopt;
  }
  const std::string* mode = string_member(rule, "strikeMode");
  if (mode != nullptr && *mode == "fixed") {
    const nlohmann::json* fixed = find_member(rule, "fixedStrike");
    if (fixed == nullptr || !fixed->is_number()) return std::nullopt;
    const double strike = fixed->get<double>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const nlohmann::json* value = find_member(rows[i], "strike");
      if (value != nullptr && value->is_number() && value->get<double>() == strike) return i;
    }
    return std::nullopt;
  }
  const auto atm = model::atm_row_index(pass.prices, chain, pass.clock);
  if (!atm) return std::nullopt;
  const std::int64_t offset =
      clamped_integer(find_member(rule, "atmOffset"), kMaxAtmOffset).value_or(0);
  // Signed, because the offset may reach before the first row: row 10 with offset -12 gives -2,
  // which the next check refuses, as it does an index past the end.
  const std::int64_t index = static_cast<std::int64_t>(*atm) + offset;
  if (index < 0 || static_cast<std::uint64_t>(index) >= rows.size()) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// The entry quantity per leg: the rule's, or the cycle's remainder, limited to one slice.
std::optional<std::int64_t> entry_quantity(const nlohmann::json& rule, const Cycle* cycle) {
  const auto quantity = integer_member(rule, "quantity");
  if (!quantity || *quantity < 1) return std::nullopt;
  std::int64_t n = cycle != nullptr ? straddle::remaining_entry_quantity(*cycle) : *quantity;
  const std::string* mode = string_member(rule, "entryMode");
  if (mode != nullptr && *mode == "conditional_slices") {
    const auto slice = integer_member(rule, "sliceQuantity");
    // With 150 remaining and slices of 50 this gives 50, with 30 remaining 30; a missing or
    // invalid slice gives 0, and so no entry.
    n = std::min<std::int64_t>(n, slice && *slice >= 1 ? *slice : 0);
  }
  if (n <= 0) return std::nullopt;
  return n;
}

// What all orders of one entry share; legs and hedges differ only in token and side. `cycle` is
// null when the entry begins a new cycle.
struct Entry {
  std::string key;
  const Cycle* cycle = nullptr;
  std::string exchange;
  std::string product;
  std::int64_t quantity = 0;
  double stop = 0.0;
  double target = 0.0;
};

Order entry_order(const Entry& entry, std::uint32_t token, bool buy) {
  Order order;
  order.token = token;
  order.exchange = entry.exchange;
  order.product = entry.product;
  order.quantity = entry.quantity;
  order.buy = buy;
  order.exit = false;
  return order;
}

// A plan of a cycle that has begun checks the cycle's own legs instead of empty instruments.
void continue_cycle(Plan& plan, const Entry& entry) {
  if (entry.cycle == nullptr) return;
  plan.expected = straddle::cycle_leg_baseline(*entry.cycle);
  plan.require_flat.clear();
}

std::optional<Plan> unhedged_entry(const Pass& pass, const Entry& entry, std::vector<Order> main) {
  // The tokens have to be read before `main` is moved into the plan.
  if (any_unowned_leg_position(pass.open, main[0].token, main[1].token, entry.product,
                               entry.cycle)) {
    return std::nullopt;
  }
  Plan plan = new_plan(entry.key, std::move(main), {}, {});
  continue_cycle(plan, entry);
  plan.effect.value = Effect::EntryMain{entry.stop, entry.target, {}};
  return plan;
}

std::optional<Plan> hedged_entry(const Pass& pass, const nlohmann::json& rule,
                                 const nlohmann::json& rows, std::size_t row, const Entry& entry,
                                 std::vector<Order> main) {
  const nlohmann::json* distance_value = find_member(rule, "autoHedgeDistance");
  const auto distance = clamped_integer(distance_value, kMaxHedgeDistance);
  if (!distance || *distance < 1) return std::nullopt;
  const auto d = static_cast<std::size_t>(*distance);
  // Both hedge rows must exist: strike row 10 at distance 4 needs rows 14 and 6. Testing `row < d`
  // also keeps the unsigned `row - d` below from wrapping round.
  if (row + d >= rows.size() || row < d) return std::nullopt;
  const nlohmann::json& ce_row = rows[row + d];
  const nlohmann::json& pe_row = rows[row - d];
  const auto ce = row_token(ce_row, "ce_id");
  const auto pe = row_token(pe_row, "pe_id");
  if (!ce || !pe || !model::fresh_price(pass.prices, *ce, pass.clock) ||
      !model::fresh_price(pass.prices, *pe, pass.clock)) {
    return std::nullopt;
  }
  const auto quantity = static_cast<std::uint64_t>(entry.quantity);
  if (!quantity_fits_lot(quantity, ce_row, "ce_lot") ||
      !quantity_fits_lot(quantity, pe_row, "pe_lot")) {
    return std::nullopt;
  }
  if (any_unowned_leg_or_hedge_position(pass.open, main[0].token, main[1].token, *ce, *pe,
                                        entry.product, entry.cycle)) {
    return std::nullopt;
  }
  // Hedges are bought, since only a sold straddle gets here. They take the place in new_plan that
  // the main legs have in unhedged_entry, and the main legs move to the second order list.
  std::vector<Order> hedges{entry_order(entry, *ce, true), entry_order(entry, *pe, true)};
  Plan plan = new_plan(entry.key, std::move(hedges), std::move(main), {});
  continue_cycle(plan, entry);
  plan.effect.value = Effect::EntryHedges{entry.stop, entry.target};
  return plan;
}

// One straddle rule; a plan when its entry fires and can be placed.
std::optional<Plan> judge_entry(Pass& pass, const nlohmann::json& rule) {
  if (!rule.is_object() || !is_json_true(rule, "enabled")) return std::nullopt;
  const std::string* id = string_member(rule, "uniqueId");
  if (id == nullptr) return std::nullopt;
  const nlohmann::json* chain = chain_named_by(pass.prices, rule, "index", "expiry");
  if (chain == nullptr) return std::nullopt;
  const nlohmann::json* trigger_value = find_member(rule, "triggerValue");
  const auto trigger = trigger_value ? is_positive_number(*trigger_value) : std::nullopt;
  if (!trigger) return std::nullopt;
  const nlohmann::json* rows = find_member(*chain, "rows");
  if (rows == nullptr || !rows->is_array()) return std::nullopt;

  Entry entry;
  entry.key = straddle::straddle_rule_key(*id);
  // An active cycle is continued only while it is neither stopped nor being forced out and has
  // quantity left. The `counter` limit applies only without an active cycle, so it cannot cut off
  // later slices of one that has begun.
  if (const auto active = pass.cycles.active.find(entry.key); active != pass.cycles.active.end()) {
    const Cycle& cycle = active->second;
    if (cycle.entry_stopped || cycle.force_exit || straddle::remaining_entry_quantity(cycle) <= 0) {
      return std::nullopt;
    }
    entry.cycle = &cycle;
  } else if (const auto begun = pass.cycles.entries.find(entry.key);
             begun != pass.cycles.entries.end() && begun->second >= cycle_counter(rule)) {
    return std::nullopt;
  }

  const auto row = strike_row(pass, rule, *chain, *rows, entry.cycle);
  if (!row) {
    pass.session.confirmations.erase(entry.key);
    return std::nullopt;
  }
  const nlohmann::json& strike = (*rows)[*row];
  const auto ce = row_token(strike, "ce_id");
  const auto pe = row_token(strike, "pe_id");
  if (!ce || !pe) return std::nullopt;

  const auto ce_price = model::fresh_price(pass.prices, *ce, pass.clock);
  const auto pe_price = model::fresh_price(pass.prices, *pe, pass.clock);
  double premium = 0.0;
  // Stays undecided unless both legs have a fresh price, as half a premium would look cheap and
  // could meet a "below" trigger.
  Condition condition = Condition::Undecided;
  if (ce_price && pe_price) {
    premium = *ce_price + *pe_price;
    const std::string* comparator = string_member(rule, "comparator");
    const bool above = comparator != nullptr && *comparator == ">";
    // Any comparator but ">" means below. A call at 110.5 and a put at 95 give 205.5, which meets
    // ">" with a trigger of 200 and fails the other way; a premium equal to the trigger meets
    // neither.
    condition = condition_of(above ? premium > *trigger : premium < *trigger);
    // A clear miss lifts the fired mark here, while an undecided pass, say with one stale price,
    // leaves it in place.
    if (condition == Condition::Unmet) pass.session.fired.erase(entry.key);
  }
  if (!confirm_trigger(pass.session, entry.key, premium, condition, pass.ticks, pass.now)) {
    return std::nullopt;
  }

  const nlohmann::json* defaults = find_member(pass.settings.execution, "orderDefaults");
  const std::string* product =
      defaults != nullptr ? string_member(*defaults, "productType") : nullptr;
  if (product == nullptr) return std::nullopt;
  const auto quantity = entry_quantity(rule, entry.cycle);
  if (!quantity || !quantity_fits_lot(static_cast<std::uint64_t>(*quantity), strike, "ce_lot") ||
      !quantity_fits_lot(static_cast<std::uint64_t>(*quantity), strike, "pe_lot")) {
    return std::nullopt;
  }
  // The chain was found, so `index` is a text.
  const std::string upper_index =
      foundation::text::upper_ascii(find_member(rule, "index")->get_ref<const std::string&>());
  // SENSEX and BANKEX are BSE indexes, whose options trade in the BFO segment; every other index
  // is sent to NFO. The name was folded to upper case first, so "sensex" counts too.
  entry.exchange = upper_index == "SENSEX" || upper_index == "BANKEX" ? "BFO" : "NFO";
  entry.product = *product;
  entry.quantity = *quantity;
  entry.stop = points(rule, "slPoints");
  entry.target = points(rule, "targetPoints");
  const std::string* side = string_member(rule, "side");
  // Any side but the exact text "buy", a missing one included, sells.
  const bool buy = side != nullptr && *side == "buy";

  // The entry helpers rely on this order, call first and put second.
  std::vector<Order> main{entry_order(entry, *ce, buy), entry_order(entry, *pe, buy)};
  // Hedging applies to sold straddles only; a bought one ignores the hedge settings.
  if (buy || !is_json_true(rule, "autoHedgeEnabled")) return unhedged_entry(pass, entry, std::move(main));
  return hedged_entry(pass, rule, *rows, *row, entry, std::move(main));
}

}  // namespace

bool any_unowned_position(std::span<const model::Position* const> open,
                          std::initializer_list<std::uint32_t> tokens, std::string_view product,
                          const Cycle* cycle) {
  for (const model::Position* p : open) {
    // The same instrument under another product is a separate position and does not block the
    // entry.
    if (p->product_type != product) continue;
    if (std::find(tokens.begin(), tokens.end(), p->exchange_instrument_id) == tokens.end()) {
      continue;
    }
    // Without a cycle each such position counts; with one, only a position that does not match the
    // cycle's own baseline.
    if (cycle == nullptr || !straddle::position_matches_baseline(*cycle, *p)) return true;
  }
  return false;
}

bool any_unowned_leg_position(std::span<const model::Position* const> open, std::uint32_t ce,
                              std::uint32_t pe, std::string_view product, const Cycle* cycle) {
  return any_unowned_position(open, {ce, pe}, product, cycle);
}

bool any_unowned_leg_or_hedge_position(std::span<const model::Position* const> open,
                                       std::uint32_t ce, std::uint32_t pe, std::uint32_t hedge_ce,
                                       std::uint32_t hedge_pe, std::string_view product,
                                       const Cycle* cycle) {
  return any_unowned_position(open, {ce, pe, hedge_ce, hedge_pe}, product, cycle);
}

SectionResult straddle_exits(Pass& pass) {
  const nlohmann::json& rules = pass.settings.rules;
  std::string trigger;
  for (const auto& [key, cycle] : pass.cycles.active) {
    const bool has_main = !cycle.main.empty();
    // A forced exit skips the price check and the confirmation. Main legs go first and hedges are
    // planned only once `main` is empty, so a sold straddle keeps its cover until then.
    if (cycle.force_exit) {
      auto plan = has_main ? straddle::plan_leg_exits(key, cycle.main, pass.positions,
                                                      Effect{Effect::ExitMain{}})
                           : straddle::plan_leg_exits(key, cycle.hedges, pass.positions,
                                                      Effect{Effect::ExitHedges{}});
      if (plan) return PassEnd{std::move(plan)};
    }
    // Hedges left without main legs are also closed when their rule is no longer in the settings.
    if (!has_main && (cycle.force_exit || !straddle::find_straddle_rule(rules, key))) {
      if (auto plan = straddle::plan_leg_exits(key, cycle.hedges, pass.positions,
                                               Effect{Effect::ExitHedges{}})) {
        return PassEnd{std::move(plan)};
      }
    }
    const auto check = straddle::straddle_exit_due(cycle, pass.prices, pass.clock, rules, key);
    const Condition condition = check.decision == straddle::ExitDecision::exit   ? Condition::Met
                                : check.decision == straddle::ExitDecision::hold ? Condition::Unmet
                                                                                 : Condition::Undecided;
    // The suffix keeps exit counts apart from entry counts, which use the bare key and may run at
    // the same time while a cycle still has slices to enter.
    trigger.assign(key).append(":exit");
    if (!confirm_trigger(pass.session, trigger, check.premium, condition, pass.ticks, pass.now)) {
      continue;
    }
    if (auto plan = straddle::plan_leg_exits(key, cycle.main, pass.positions,
                                             Effect{Effect::ExitMain{}})) {
      return PassEnd{std::move(plan)};
    }
  }
  return std::nullopt;
}

SectionResult straddle_entries(Pass& pass) {
  const nlohmann::json* list = find_member(pass.settings.rules, "straddleRules");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const auto& rule : *list) {
    // A rule without a plan does not hold up the rules after it.
    if (auto plan = judge_entry(pass, rule)) return PassEnd{std::move(plan)};
  }
  return std::nullopt;
}

}  // namespace app::automation::evaluator
