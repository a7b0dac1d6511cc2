// app::automation::straddle cycles: how a straddle rule's position is carried through its stages
// (hedges first, then the main legs in slices; main legs out, then the hedges), and the small
// operations the entry rules, the plan commit and the status view use on a cycle.
//
// A cycle is stored in the journal's `cycles.active` under its rule key, "straddleRules:"
// followed by the rule's `uniqueId`. Its legs are the positions the engine owns: each leg keeps
// the owned quantity, the weighted average fill price and the broker position's (net, bought,
// sold) quantities as last reconciled (its baseline). The engine treats a broker position as its
// own only while the broker shows exactly that baseline; anything else on the same instrument
// belongs to the user.
//
// Error texts: a text that begins with "Waiting" is transient (the broker positions have not yet
// caught up; the same step is to run again later); every other text is final (the engine cannot
// account for what the broker shows and the user must review it).
//
// Thread safety: pure functions over values the caller owns; the ones reading `PriceState`
// expect the caller to hold its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/order_reports.h"
#include "app/src/automation/price_state.h"
#include "foundation/src/runtime/monotonic_clock.h"

namespace app::automation::straddle {

// The rule key prefix; the rule's `uniqueId` follows it.
inline constexpr std::string_view kRuleKeyPrefix = "straddleRules:";

// "straddleRules:" + `unique_id`.
[[nodiscard]] std::string straddle_rule_key(std::string_view unique_id);

// The first element of `rules.straddleRules` that is an object whose `uniqueId` is the text after
// the prefix of `key`, whatever its `enabled`; nullptr for a key without the prefix or without
// such an element. Views `rules`.
[[nodiscard]] const nlohmann::json* straddle_rule(const nlohmann::json& rules,
                                                  std::string_view key);

// True when `key` has the prefix and `rules.straddleRules` holds an object with that `uniqueId`
// (a text) whose `enabled` is the JSON value true; elements with the id but not enabled are
// passed over.
[[nodiscard]] bool find_straddle_rule(const nlohmann::json& rules, std::string_view key);

// Smallest owned quantity among `legs`; 0 without legs.
[[nodiscard]] std::int64_t smallest_leg_quantity(std::span<const Leg> legs);

// Quantity per main leg still to enter: max(`total` - smallest main-leg quantity, 0).
[[nodiscard]] std::int64_t remaining_entry_quantity(const Cycle& cycle);

// The combined premiums at which a cycle exits, absolute. A positive finite `slPrice` or
// `targetPrice` of `rule` (may be null) is taken as it stands; otherwise a level comes from the
// combined entry premium (sum of the main legs' averages) and the cycle's `stop` or `target`
// distance, present only when that distance is above 0. The cycle counts as short when its first
// main leg is a sold leg, or when it has no main legs. A level may come out infinite from
// extreme distances; callers that show it write null.
struct Levels {
  std::optional<double> stop;
  std::optional<double> target;
};
[[nodiscard]] Levels straddle_levels(const Cycle& cycle, const nlohmann::json* rule);

enum class ExitDecision : std::uint8_t { hold = 0, exit = 1, undecided = 2 };

struct ExitCheck {
  ExitDecision decision = ExitDecision::undecided;
  double premium = 0.0;  // sum of the main legs' fresh prices; 0 when undecided
};

// Whether the cycle is to exit now. Without main legs: exit when `force_exit` is set, else
// undecided. Undecided while any main leg lacks a fresh price; then exit when `force_exit` is
// set; otherwise the stop (short: premium at or above it; long: at or below) and then the
// target (short: at or below; long: at or above) of `straddle_levels` over the rule that
// `straddle_rule` finds for `key`.
[[nodiscard]] ExitCheck straddle_exit_due(const Cycle& cycle, const PriceState& prices,
                                          const foundation::runtime::MonotonicClock& clock,
                                          const nlohmann::json& rules, std::string_view key);

// Position key to baseline over the main legs, then the hedge legs; a later leg with the same
// key replaces an earlier one.
[[nodiscard]] std::map<std::string, Quantities> cycle_leg_baseline(const Cycle& cycle);

// True when a main or hedge leg has the position's key and a baseline equal to the position's
// (net, bought, sold): the position is the cycle's own, unchanged.
[[nodiscard]] bool position_matches_baseline(const Cycle& cycle, const model::Position& position);

// The order closing `leg` whole: at the first position with the leg's key and exactly its
// baseline, the full-fraction exit order, when it closes exactly the owned quantity on the
// opposite side. Nothing otherwise (the position moved, is gone, or is not whole lots).
[[nodiscard]] std::optional<Order> leg_exit_order(const Leg& leg,
                                                  std::span<const model::Position> positions);

// A plan under `key` closing every one of `legs` in leg order, with `effect` and `expected` the
// legs' baselines; nothing for no legs or when any leg has no exit order (never a partial plan).
[[nodiscard]] std::optional<Plan> plan_leg_exits(std::string_view key, std::span<const Leg> legs,
                                                 std::span<const model::Position> positions,
                                                 const Effect& effect);

// The hedge-trimming plan (`TrimHedges`): each hedge above the smallest main-leg quantity is cut
// down to it, a hedge without an exit order being skipped; `expected` is `cycle_leg_baseline`.
// Without main legs, `plan_leg_exits` over the hedges with `ExitHedges`. Nothing when no order
// results.
[[nodiscard]] std::optional<Plan> plan_straddle_exit_orders(
    const Cycle& cycle, std::string_view key, std::span<const model::Position> positions);

// Adds the fills of `orders` (the first min(orders, fills) of them, in order; an order that
// filled nothing is skipped) to a copy of `legs`: a leg is found by token, exchange and product,
// or appended. Each fill must be whole and priced, and the broker position must show it exactly:
// its net equal to the owned quantity, and with an existing leg its bought and sold quantities
// equal to the baseline plus this fill on the order's side.
// Errors: "Fill quantity or price could not be reconciled" (a fill below 0 or above the order,
// no positive finite value, or an average that is not finite), "Waiting for owned straddle fills
// in broker positions", "Straddle quantity overflow", "Waiting for owned straddle quantity
// reconciliation", "Straddle fills overlap an external position change", "Waiting for straddle
// fill ownership".
[[nodiscard]] std::expected<std::vector<Leg>, std::string> record_straddle_fills(
    std::span<const Leg> legs, std::span<const Order> orders, std::span<const FillSummary> fills,
    std::span<const model::Position> positions);

// Finishes one straddle stage whose orders are all terminal in `book`: records the fills into the
// cycle stored under the plan's key (or a fresh one), checks the broker positions against the
// owned legs, and stores, removes or leaves the cycle; clears the journal's `pending` and
// `queued` and queues the stage that follows directly (the main legs after filled hedges, the
// hedges after the main legs, a hedge trim). Counts a cycle in `cycles.entries` when its main
// legs take their first fill.
// Yields true when entry quantity remains and entry is not stopped (the entry rule may place the
// next slice), else false. Errors: "Invalid straddle execution stage" (a `Standard` plan),
// "Straddle exit ownership missing", "Waiting for straddle exit positions to reconcile", "Owned
// straddle position changed outside its execution; review positions", and those of
// `record_straddle_fills`. On error `journal` is left exactly as it was.
[[nodiscard]] std::expected<bool, std::string> advance_straddle_cycle(
    Journal& journal, const Submission& submission, std::span<const nlohmann::json> book,
    std::span<const model::Position> positions);

}  // namespace app::automation::straddle
