/*
 * Moves a straddle's cycle from one stage to the next: hedges in, main legs in (whole or in
 * slices), then main legs out and hedges trimmed or closed. After a submission,
 * advance_straddle_cycle reads its fills, picks the stage function by the plan's effect and lets
 * it update a copy of the cycle, perhaps queueing a follow-up plan. Each leg carries the net,
 * bought and sold quantities last accepted from the broker, and positions are checked against that
 * baseline before fills are booked or exits planned. Levels and the exit decision are worked out
 * from the same legs. An error leaves the journal untouched, so the submission can be judged again
 * against later positions.
 */
#include "app/src/automation/straddle/cycle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/src/json/members.h"

namespace app::automation::straddle {

namespace {

using foundation::json::find_member;
using foundation::json::integer_member;
using foundation::json::string_member;
using model::Position;

constexpr std::string_view kFillUnreconciled = "Fill quantity or price could not be reconciled";
constexpr std::string_view kPositionChanged =
    "Owned straddle position changed outside its execution; review positions";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The id after the prefix, or nothing for a key of another rule family.
std::optional<std::string_view> rule_id(std::string_view key) {
  if (!key.starts_with(kRuleKeyPrefix)) return std::nullopt;
  return key.substr(kRuleKeyPrefix.size());
}

// Every object of `rules.straddleRules` whose `uniqueId` is `id`, in array order, until `take`
// answers true; that element, or nullptr.
template <typename Take>
const nlohmann::json* first_rule_with_id(const nlohmann::json& rules, std::string_view id,
                                         Take take) {
  const auto* list = find_member(rules, "straddleRules");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& rule : *list) {
    const auto* unique_id = string_member(rule, "uniqueId");
    if (unique_id != nullptr && *unique_id == id && take(rule)) return &rule;
  }
  return nullptr;
}

// The order is a contract: `lifecycle[0]`, `[1]` and `[2]` are read elsewhere as net, bought and
// sold quantity, and baselines are compared as whole triples.
Quantities quantities_of(const Position& p) {
  return {p.net_qty, p.buy_qty, p.sell_qty};
}

const Position* first_matching_order(std::span<const Position> positions, const Order& order) {
  for (const auto& p : positions) {
    if (model::position_matches_order(p, order)) return &p;
  }
  return nullptr;
}

const Position* first_with_key(std::span<const Position> positions, std::string_view key) {
  for (const auto& p : positions) {
    if (model::position_key(p) == key) return &p;
  }
  return nullptr;
}

// A later leg under the same position key replaces the earlier one, so the map holds one baseline
// per position.
void add_baselines(std::map<std::string, Quantities>& out, std::span<const Leg> legs) {
  for (const auto& leg : legs) out.insert_or_assign(leg.position_key, leg.lifecycle);
}

bool is_positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

// A rule price given as a positive finite JSON number.
std::optional<double> rule_price(const nlohmann::json* rule, std::string_view name) {
  if (rule == nullptr) return std::nullopt;
  const auto* v = find_member(*rule, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double price = v->get<double>();
  if (!is_positive_finite(price)) return std::nullopt;
  return price;
}

// Reconciles `leg` with the broker position under its key after an exit: the owned quantity
// becomes the open one (0 when the position is gone) and the baseline the position's. The final
// error when the position moved by anything but the engine's own exits.
std::expected<void, std::string> reconcile_leg(Leg& leg, std::span<const Position> positions) {
  const Position* p = first_with_key(positions, leg.position_key);
  if (p == nullptr) {
    leg.order.quantity = 0;
    return {};
  }
  const bool bought = leg.order.buy;
  // The side that built the leg must not have moved, since an exit trades the other side. Take a
  // short leg of 100 with 40 bought back: sold is still 100 and net is -60, so the leg keeps 60. A
  // further sale would raise sold and be refused.
  const std::int64_t side = bought ? p->buy_qty : p->sell_qty;
  const std::int64_t baseline_side = bought ? leg.lifecycle[1] : leg.lifecycle[2];
  // A flat position is not the wrong way: it gives an open quantity of 0, and reconcile_legs then
  // drops the leg.
  const bool wrong_way = p->net_qty != 0 && (bought ? p->net_qty < 0 : p->net_qty > 0);
  // |INT64_MIN| does not fit an i64; as unsigned it does.
  const std::uint64_t open = p->net_qty < 0 ? 0 - static_cast<std::uint64_t>(p->net_qty)
                                            : static_cast<std::uint64_t>(p->net_qty);
  const bool exceeds =
      leg.order.quantity < 0 || static_cast<std::uint64_t>(leg.order.quantity) < open;
  if (side != baseline_side || wrong_way || exceeds) return fail(kPositionChanged);
  // open <= the owned quantity, so it fits.
  leg.order.quantity = static_cast<std::int64_t>(open);
  // The next exit check adds its own fill to this baseline, so it has to include the exits already
  // booked here.
  leg.lifecycle = quantities_of(*p);
  return {};
}

// Stops at the first leg that fails, with earlier legs already changed. The caller must therefore
// pass a copy that it drops on error, as exit_stage does.
std::expected<void, std::string> reconcile_legs(std::vector<Leg>& legs,
                                                std::span<const Position> positions) {
  for (auto& leg : legs) {
    if (auto done = reconcile_leg(leg, positions); !done) return done;
  }
  std::erase_if(legs, [](const Leg& leg) { return leg.order.quantity < 1; });
  return {};
}

// How the stage's planned orders filled.
struct Fills {
  std::size_t count = 0;       // planned orders taking part
  bool some_unfilled = false;  // an order filled other than its planned quantity
  bool something_filled = false;
};

// Compares orders and fills by index, so both must be in plan order. With orders of 50 and 50
// filled 50 and 20, both flags are set; filled 0 and 0, only `some_unfilled` is.
Fills judge_fills(std::span<const Order> orders, std::span<const FillSummary> fills) {
  Fills out;
  out.count = std::min(orders.size(), fills.size());
  for (std::size_t i = 0; i < out.count; ++i) {
    if (fills[i].filled_quantity != orders[i].quantity) out.some_unfilled = true;
  }
  for (const auto& f : fills) {
    if (f.filled_quantity >= 1) out.something_filled = true;
  }
  return out;
}

// The journal parts one stage changes, staged until the stage succeeds.
struct Staged {
  Cycles cycles;
  std::optional<Plan> queued;
};

// Takes the cycle by value and callers move theirs in, so anything they still need from it must be
// computed before this call.
void store(Staged& staged, const std::string& key, Cycle cycle) {
  staged.cycles.active.insert_or_assign(key, std::move(cycle));
}

// The first entry of a key starts from 0, and the count stays at its maximum instead of wrapping
// back to 0.
void count_entry(Staged& staged, const std::string& key) {
  auto& count = staged.cycles.entries[key];
  if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
}

// Books the hedge fills and, when each order filled as planned, queues the main orders kept in
// `plan.next`. The answer is false on both paths, because the follow-up travels through
// `staged.queued` and not through the result.
std::expected<bool, std::string> entry_hedges(Staged& staged, const Plan& plan,
                                              const Effect::EntryHedges& effect, Cycle cycle,
                                              const Fills& judged,
                                              std::span<const FillSummary> fills,
                                              std::span<const Position> positions) {
  cycle.stop = effect.stop;
  cycle.target = effect.target;
  auto hedges = record_straddle_fills(cycle.hedges, plan.orders, fills, positions);
  if (!hedges) return std::unexpected(std::move(hedges.error()));
  cycle.hedges = std::move(*hedges);
  if (judged.some_unfilled) {
    cycle.entry_stopped = true;
    // Hedges bought for main legs that will not follow must go: orders of 50 and 50 filled 50 and
    // 0 leave one hedge and force the exit. If nothing filled while main legs from an earlier
    // slice are held, the exit is not forced and the cycle only stops entering.
    cycle.force_exit = judged.something_filled || (!cycle.hedges.empty() && cycle.main.empty());
    // With no leg on either side there is nothing to own, so a failed first entry creates no
    // active cycle.
    if (!cycle.hedges.empty() || !cycle.main.empty()) store(staged, plan.key, std::move(cycle));
    return false;
  }
  Plan main;
  main.key = plan.key;
  main.orders = plan.next;
  // Only the first main entry names its instruments here; a later slice adds to legs the cycle
  // already holds.
  if (cycle.main.empty()) main.require_flat = plan.next;
  main.effect.value = Effect::EntryMain{effect.stop, effect.target, cycle.hedges};
  // Taken after the new hedge fills were booked, so the main plan expects the positions as they
  // stand now, new hedges included.
  main.expected = cycle_leg_baseline(cycle);
  staged.queued = std::move(main);
  store(staged, plan.key, std::move(cycle));
  return false;
}

// `total` and `slice_quantity` from the rule when it still exists (its `enabled` aside).
void size_cycle(Cycle& cycle, const nlohmann::json& rules, std::string_view key) {
  // The smallest main leg is the quantity held on all main legs. Without a rule it becomes the
  // total, so remaining_entry_quantity gives 0 and no further slice is asked for.
  const std::int64_t smallest = smallest_leg_quantity(cycle.main);
  const nlohmann::json* rule = straddle_rule(rules, key);
  if (rule == nullptr) {
    cycle.total = smallest;
    cycle.slice_quantity = smallest;
    return;
  }
  cycle.total = integer_member(*rule, "quantity").value_or(smallest);
  const auto* mode = string_member(*rule, "entryMode");
  const auto slice = integer_member(*rule, "sliceQuantity");
  // Only the `conditional_slices` mode with a slice quantity present enters in parts; otherwise
  // one slice is the whole total.
  cycle.slice_quantity =
      mode != nullptr && *mode == "conditional_slices" && slice ? *slice : cycle.total;
}

// Books the main fills, resizes the cycle from the current rule and answers true when another
// slice is still to be entered. A failed or partial fill stops further entry, and any fill among
// the failed ones also forces the exit.
std::expected<bool, std::string> entry_main(Staged& staged, const Plan& plan,
                                            const Effect::EntryMain& effect, Cycle cycle,
                                            const Fills& judged, std::span<const FillSummary> fills,
                                            std::span<const Position> positions,
                                            const nlohmann::json& rules) {
  cycle.stop = effect.stop;
  cycle.target = effect.target;
  // Must be read before the fills are booked below: the entry is counted once per cycle, at its
  // first main fill, and not again for later slices.
  const bool first_fill = cycle.main.empty();
  auto main = record_straddle_fills(cycle.main, plan.orders, fills, positions);
  if (!main) return std::unexpected(std::move(main.error()));
  cycle.main = std::move(*main);
  // An effect without hedges leaves the cycle's own hedges in place instead of clearing them.
  if (!effect.hedges.empty()) cycle.hedges = effect.hedges;
  size_cycle(cycle, rules, plan.key);

  if (judged.some_unfilled) {
    cycle.entry_stopped = true;
    if (judged.something_filled) {
      // Orders of 100 and 100 filled 100 and 60 leave uneven legs, so the cycle is to be closed,
      // yet it still counts as an entry when these are its first main fills.
      cycle.force_exit = true;
      if (first_fill) count_entry(staged, plan.key);
    } else {
      cycle.force_exit = !cycle.hedges.empty() && cycle.main.empty();
    }
  } else if (judged.something_filled && first_fill) {
    count_entry(staged, plan.key);
  }

  // Worked out before the cycle is moved into `staged`. With a total of 300 and both legs at 100
  // after the first slice, 200 remain and the answer is true.
  const bool more = !cycle.entry_stopped && remaining_entry_quantity(cycle) > 0;
  if (!cycle.main.empty() || !cycle.hedges.empty()) store(staged, plan.key, std::move(cycle));
  return more;
}

// Handles the trim and exit effects. It first waits until the broker's net shows the exit fills,
// then shrinks the legs to what is open, and last decides whether a follow-up exit is needed.
std::expected<bool, std::string> exit_stage(Staged& staged, const Plan& plan, Cycle cycle,
                                            const Fills& judged, std::span<const FillSummary> fills,
                                            std::span<const Position> positions) {
  // The broker must already show every exit fill on top of the owning leg's baseline.
  for (std::size_t i = 0; i < judged.count; ++i) {
    const Order& order = plan.orders[i];
    const auto owns = [&](const Leg& leg) {
      return leg.order.token == order.token && leg.order.product == order.product;
    };
    auto leg = std::find_if(cycle.main.begin(), cycle.main.end(), owns);
    if (leg == cycle.main.end()) {
      leg = std::find_if(cycle.hedges.begin(), cycle.hedges.end(), owns);
      if (leg == cycle.hedges.end()) return fail("Straddle exit ownership missing");
    }
    // In 128 bits: a baseline near the i64 limits can never be shown, so it keeps waiting.
    const __int128 filled = fills[i].filled_quantity;
    // A short leg with baseline net -100 and 40 bought back must show -60; bought back in full it
    // must show 0, which a missing position also counts as.
    const __int128 expected =
        static_cast<__int128>(leg->lifecycle[0]) + (order.buy ? filled : -filled);
    const Position* p = first_matching_order(positions, order);
    const __int128 net = p != nullptr ? p->net_qty : 0;
    if (net != expected) return fail("Waiting for straddle exit positions to reconcile");
  }

  if (auto done = reconcile_legs(cycle.main, positions); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = reconcile_legs(cycle.hedges, positions); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Once an exit stage has been booked, the cycle takes no further slices, even if legs remain.
  cycle.entry_stopped = true;

  if (cycle.main.empty() && cycle.hedges.empty()) {
    // Only the active cycle goes; the entry count under the same key stays.
    staged.cycles.active.erase(plan.key);
    return false;
  }
  if (std::holds_alternative<Effect::TrimHedges>(plan.effect.value)) {
    // Planned from the reconciled legs, before the cycle is moved away. Nothing is queued when no
    // hedge exceeds the smallest main leg any more, or when the excess has no valid exit order.
    staged.queued = plan_straddle_exit_orders(cycle, plan.key, positions);
    store(staged, plan.key, std::move(cycle));
    return false;
  }
  // A partly filled exit must be finished: straddle_exit_due then answers exit whatever the levels
  // say, once the remaining main legs have fresh prices.
  if (judged.something_filled) cycle.force_exit = true;
  // Hedges are closed only after the last main leg is gone, so they cover the main legs until
  // then.
  if (cycle.main.empty()) {
    staged.queued = plan_leg_exits(plan.key, cycle.hedges, positions, Effect{Effect::ExitHedges{}});
  }
  store(staged, plan.key, std::move(cycle));
  return false;
}

}  // namespace

std::string straddle_rule_key(std::string_view unique_id) {
  std::string key(kRuleKeyPrefix);
  key += unique_id;
  return key;
}

// Returns the first rule with the id whether enabled or not, so levels and sizes can still be read
// for a cycle whose rule was switched off.
const nlohmann::json* straddle_rule(const nlohmann::json& rules, std::string_view key) {
  const auto id = rule_id(key);
  if (!id) return nullptr;
  return first_rule_with_id(rules, *id, [](const nlohmann::json&) { return true; });
}

// Here a disabled rule does not end the search: a later rule with the same id that is enabled
// still counts.
bool find_straddle_rule(const nlohmann::json& rules, std::string_view key) {
  const auto id = rule_id(key);
  if (!id) return false;
  return first_rule_with_id(rules, *id, [](const nlohmann::json& rule) {
           return foundation::json::is_true(find_member(rule, "enabled"));
         }) != nullptr;
}

std::int64_t smallest_leg_quantity(std::span<const Leg> legs) {
  if (legs.empty()) return 0;
  std::int64_t smallest = legs.front().order.quantity;
  for (const auto& leg : legs) smallest = std::min(smallest, leg.order.quantity);
  return smallest;
}

// Counts from the smallest leg: with a total of 300 and legs of 100 and 75, 225 remain. A total at
// or below that leg gives 0, never a negative quantity.
std::int64_t remaining_entry_quantity(const Cycle& cycle) {
  const std::int64_t smallest = smallest_leg_quantity(cycle.main);
  if (cycle.total <= smallest) return 0;
  std::int64_t remaining = 0;
  // Only a negative owned quantity (a damaged journal) can overflow here.
  if (__builtin_sub_overflow(cycle.total, smallest, &remaining)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return remaining;
}

// A usable price in the rule wins over the distance stored in the cycle. For short legs averaging
// 100 and 120, entry is 220; a stop distance of 30 puts the stop at 250 and a target distance of
// 50 puts the target at 170. Long legs mirror this. A distance of 0 or less sets no level.
Levels straddle_levels(const Cycle& cycle, const nlohmann::json* rule) {
  double entry = 0.0;
  for (const auto& leg : cycle.main) entry += leg.average;
  const bool is_short = cycle.main.empty() || !cycle.main.front().order.buy;
  Levels levels;
  levels.stop = rule_price(rule, "slPrice");
  if (!levels.stop && cycle.stop > 0.0) {
    levels.stop = is_short ? entry + cycle.stop : entry - cycle.stop;
  }
  levels.target = rule_price(rule, "targetPrice");
  if (!levels.target && cycle.target > 0.0) {
    levels.target = is_short ? entry - cycle.target : entry + cycle.target;
  }
  return levels;
}

// `undecided` means no judgement is possible, while `hold` means the prices were fresh and no
// level was reached. Callers should keep the two apart.
ExitCheck straddle_exit_due(const Cycle& cycle, const PriceState& prices,
                            const foundation::runtime::MonotonicClock& clock,
                            const nlohmann::json& rules, std::string_view key) {
  if (cycle.main.empty()) {
    return {cycle.force_exit ? ExitDecision::exit : ExitDecision::undecided, 0.0};
  }
  double premium = 0.0;
  for (const auto& leg : cycle.main) {
    // One stale leg makes the whole premium unusable, since a partial sum would look like a fall.
    // This comes before the `force_exit` test, so even a forced exit waits for fresh prices while
    // main legs are held.
    const auto price = model::fresh_price(prices, leg.order.token, clock);
    if (!price) return {ExitDecision::undecided, 0.0};
    premium += *price;
  }
  if (cycle.force_exit) return {ExitDecision::exit, premium};

  const bool is_short = !cycle.main.front().order.buy;
  const Levels levels = straddle_levels(cycle, straddle_rule(rules, key));
  // A short straddle loses as the premium rises, so its stop lies above entry and its target
  // below. Touching a level exactly counts as a hit.
  const bool stop_hit =
      levels.stop && (is_short ? premium >= *levels.stop : premium <= *levels.stop);
  const bool target_hit =
      levels.target && (is_short ? premium <= *levels.target : premium >= *levels.target);
  return {stop_hit || target_hit ? ExitDecision::exit : ExitDecision::hold, premium};
}

std::map<std::string, Quantities> cycle_leg_baseline(const Cycle& cycle) {
  std::map<std::string, Quantities> out;
  add_baselines(out, cycle.main);
  add_baselines(out, cycle.hedges);
  return out;
}

// All three quantities must match, not just the net: 50 bought and 50 sold by someone else leave
// the net alone but change the other two.
bool position_matches_baseline(const Cycle& cycle, const Position& position) {
  const std::string key = model::position_key(position);
  const Quantities now = quantities_of(position);
  const auto owns = [&](const Leg& leg) { return leg.position_key == key && leg.lifecycle == now; };
  return std::ranges::any_of(cycle.main, owns) || std::ranges::any_of(cycle.hedges, owns);
}

// Builds the order that closes the leg whole, and only from a position still exactly at the leg's
// baseline. If the position has moved since, there is no order.
std::optional<Order> leg_exit_order(const Leg& leg, std::span<const Position> positions) {
  for (const auto& p : positions) {
    if (quantities_of(p) != leg.lifecycle || model::position_key(p) != leg.position_key) {
      continue;
    }
    auto order = model::exit_order_for_fraction(p, 1.0);
    // The order must close exactly what the leg owns and trade against its side; otherwise it
    // would leave a rest or add to the position.
    if (!order || order->quantity != leg.order.quantity || order->buy == leg.order.buy) {
      return std::nullopt;
    }
    return order;
  }
  return std::nullopt;
}

// All or nothing: one leg without a valid exit order cancels the plan, so a partial set of legs is
// never planned as if it were complete.
std::optional<Plan> plan_leg_exits(std::string_view key, std::span<const Leg> legs,
                                   std::span<const Position> positions, const Effect& effect) {
  if (legs.empty()) return std::nullopt;
  Plan plan;
  plan.key = std::string(key);
  for (const auto& leg : legs) {
    auto order = leg_exit_order(leg, positions);
    if (!order) return std::nullopt;
    plan.orders.push_back(std::move(*order));
  }
  plan.effect = effect;
  add_baselines(plan.expected, legs);
  return plan;
}

// With main legs held, plans only the hedge quantity beyond the smallest of them; with none,
// closes the hedges whole.
std::optional<Plan> plan_straddle_exit_orders(const Cycle& cycle, std::string_view key,
                                              std::span<const Position> positions) {
  if (cycle.main.empty()) {
    return plan_leg_exits(key, cycle.hedges, positions, Effect{Effect::ExitHedges{}});
  }
  const std::int64_t floor = smallest_leg_quantity(cycle.main);
  Plan plan;
  for (const auto& hedge : cycle.hedges) {
    // Main legs of 75 and 50 give a floor of 50, so a hedge of 75 is trimmed by 25 and a hedge of
    // 50 is left alone.
    if (hedge.order.quantity <= floor) continue;
    auto order = leg_exit_order(hedge, positions);
    if (!order) continue;
    // floor < quantity; both are owned quantities, so the difference fits unless the journal
    // holds a negative one.
    if (__builtin_sub_overflow(hedge.order.quantity, floor, &order->quantity)) continue;
    plan.orders.push_back(std::move(*order));
  }
  if (plan.orders.empty()) return std::nullopt;
  plan.key = std::string(key);
  plan.effect.value = Effect::TrimHedges{};
  // Covers every leg, including those without an order here, so the plan is tied to the state of
  // the whole cycle.
  plan.expected = cycle_leg_baseline(cycle);
  return plan;
}

// Adds the fills to a copy of `legs`, creating a leg for an instrument not yet owned. Any fill the
// positions do not yet confirm fails the whole call, so no partly booked set of legs is returned.
std::expected<std::vector<Leg>, std::string> record_straddle_fills(
    std::span<const Leg> legs, std::span<const Order> orders, std::span<const FillSummary> fills,
    std::span<const Position> positions) {
  std::vector<Leg> out(legs.begin(), legs.end());
  const std::size_t n = std::min(orders.size(), fills.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Order& order = orders[i];
    const std::int64_t filled = fills[i].filled_quantity;
    if (filled == 0) continue;
    // `filled_value` is money for the whole fill, not a unit price. A fill above its order or
    // without a positive value cannot be booked.
    if (filled < 0 || filled > order.quantity || !is_positive_finite(fills[i].filled_value)) {
      return fail(kFillUnreconciled);
    }
    const Position* p = first_matching_order(positions, order);
    if (p == nullptr) {
      return fail("Waiting for owned straddle fills in broker positions");
    }

    auto leg = std::find_if(out.begin(), out.end(), [&](const Leg& l) {
      return l.order.token == order.token && l.order.exchange == order.exchange &&
             l.order.product == order.product;
    });
    // The leg is found by instrument alone, so a later slice grows the existing leg instead of
    // adding a second one under the same position.
    const bool existing = leg != out.end();
    const std::int64_t old_quantity = existing ? leg->order.quantity : 0;
    std::int64_t quantity = 0;
    if (__builtin_add_overflow(old_quantity, filled, &quantity)) {
      return fail("Straddle quantity overflow");
    }
    // quantity > INT64_MIN because filled >= 1, so the negation fits.
    const std::int64_t expected_net = order.buy ? quantity : -quantity;
    // The position must equal the leg's whole owned quantity: 50 owned short plus 50 more sold
    // needs a net of -100. Quantity held outside the cycle in the same position therefore blocks
    // the booking.
    if (p->net_qty != expected_net) {
      return fail("Waiting for owned straddle quantity reconciliation");
    }
    if (existing) {
      // In 128 bits: a baseline at the i64 limit plus the fill cannot be shown, so it overlaps.
      const __int128 bought = static_cast<__int128>(leg->lifecycle[1]) + (order.buy ? filled : 0);
      const __int128 sold = static_cast<__int128>(leg->lifecycle[2]) + (order.buy ? 0 : filled);
      // The net can be right while someone else bought and sold equal amounts; comparing both
      // sides with the baseline plus this fill reveals that.
      if (p->buy_qty != bought || p->sell_qty != sold) {
        return fail("Straddle fills overlap an external position change");
      }
    }
    const double old_value = existing ? static_cast<double>(old_quantity) * leg->average : 0.0;
    // Weighted by quantity: 50 owned at 100 plus a fill of 50 worth 5500 gives (5500 + 5000) / 100
    // = 105.
    const double average = (fills[i].filled_value + old_value) / static_cast<double>(quantity);
    // The position found above is the one the leg takes over: the instrument test ignores the
    // quantity, and its net was checked. What is left to wait for is a usable average.
    if (!(average > 0.0)) return fail("Waiting for straddle fill ownership");
    // A journal holds finite prices only; an average that overflows could never be saved.
    if (std::isinf(average)) return fail(kFillUnreconciled);

    Leg next;
    next.position_key = model::position_key(*p);
    next.order = order;
    next.order.quantity = quantity;
    // Becomes the baseline for the next slice and for the exits, so it takes the broker's own
    // bought and sold quantities.
    next.lifecycle = {expected_net, p->buy_qty, p->sell_qty};
    next.average = average;
    if (existing) {
      *leg = std::move(next);
    } else {
      out.push_back(std::move(next));
    }
  }
  return out;
}

// Answers true only when another main slice is to be entered; follow-up plans are left in
// `journal.queued` instead. Changes only the journal in memory, and only on success.
std::expected<bool, std::string> advance_straddle_cycle(Journal& journal,
                                                        const Submission& submission,
                                                        std::span<const nlohmann::json> book,
                                                        std::span<const Position> positions) {
  const Plan& plan = submission.plan;
  const auto fills = parse_order_report(submission, book);
  const Fills judged = judge_fills(plan.orders, fills);

  Cycle cycle;
  if (const auto it = journal.cycles.active.find(plan.key); it != journal.cycles.active.end()) {
    cycle = it->second;
  }
  const nlohmann::json& rules = journal.settings.rules;
  // The rule is looked up again because it may have been disabled or removed while the orders were
  // out; the fills are still booked, but no further slice is asked for.
  if (submission.entry_stopped || !find_straddle_rule(rules, plan.key)) {
    cycle.entry_stopped = true;
  }

  // Starts with no queued plan, so a successful stage that queues nothing also clears whatever was
  // queued before.
  Staged staged{journal.cycles, std::nullopt};
  std::expected<bool, std::string> result = std::visit(
      [&](const auto& effect) -> std::expected<bool, std::string> {
        using E = std::decay_t<decltype(effect)>;
        if constexpr (std::is_same_v<E, Effect::Standard>) {
          return fail("Invalid straddle execution stage");
        } else if constexpr (std::is_same_v<E, Effect::EntryHedges>) {
          return entry_hedges(staged, plan, effect, std::move(cycle), judged, fills, positions);
        } else if constexpr (std::is_same_v<E, Effect::EntryMain>) {
          return entry_main(staged, plan, effect, std::move(cycle), judged, fills, positions,
                            rules);
        } else {
          return exit_stage(staged, plan, std::move(cycle), judged, fills, positions);
        }
      },
      plan.effect.value);
  if (!result) return result;

  // Nothing may read `plan` or `submission` after this reset: if the caller passed the journal's
  // own pending submission, it is gone from here on.
  journal.pending.reset();
  journal.queued = std::move(staged.queued);
  journal.cycles = std::move(staged.cycles);
  return result;
}

}  // namespace app::automation::straddle
