// app::automation::evaluator: the rule engine. One evaluation pass reads the saved rule settings,
// the synchronized broker positions and the live prices, moves the armed session's rule memory on,
// and returns at most one order plan.
//
// The rule families run as sections of one pass, in a fixed order; the first section that ends
// the pass decides its result:
//   1. trigger ticks, open positions (net quantity not 0, derivative segment) and watched
//      positions (open ones whose key, net, bought and sold quantities match the arming baseline);
//   2. the account P&L and the ATM straddle premium (global_rules.h);
//   3. with open positions: the account and ATM-straddle limits (global_rules.h);
//   4. each watched position's stop-loss, then target (position_rules.h);
//   5. the exits of the active straddle cycles (straddle_rules.h);
//   6. the price-check, price-action and price-difference rules (price_rules.h);
//   7. the straddle entries (straddle_rules.h).
// A protection rule that has confirmed its trigger but cannot build its exit ends the pass without
// a plan, on every tick while its condition holds; a price or straddle rule in that case lets the
// next rule be judged. Rule parameters are read from the settings' JSON values on every pass; a
// missing or mistyped one skips its rule without a word.
//
// Triggers are confirmed over price ticks: a trigger fires on the n-th tick on which its condition
// holds at a price different from the previous counted one, the counted ticks at most 15 s apart
// on the monotonic clock. The memory of that count, the trailing stops, the stops in force and the
// fired keys live in the `ArmedSession`; nothing else is kept between passes.
//
// Trigger and plan keys: "accountSL", "accountTarget", "atmStraddleSL", "atmStraddleTarget";
// "row:" + position key + ":SL" or ":TP"; a straddle cycle's key ("straddleRules:" + `uniqueId`)
// for its entries and exit plans, with ":exit" for the exit trigger; "priceCheckRules:" or
// "priceActionRules:" + `uniqueId` + ":CE" or ":PE", the trigger followed by ":true" or ":false"
// (the direction); "priceDiffRules:" + `uniqueId`.
//
// Thread safety: pure functions over the values given. The pass runs under the automation state's
// lock and the price state's lock (the caller holds both); it performs no input or output and
// never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/price_state.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "foundation/src/runtime/monotonic_clock.h"

namespace app::automation::evaluator {

// The longest gap between two counted ticks of one trigger (exactly 15 s is still within).
inline constexpr std::chrono::seconds kConfirmWindow{15};

// At most this many ticks are ever needed to fire a trigger.
inline constexpr std::uint64_t kMaxTriggerTicks = 20;

// Whether a rule's condition holds on this tick. Undecided: the rule cannot be judged (a price, a
// threshold or an instrument is missing).
enum class Condition { Unmet, Met, Undecided };

[[nodiscard]] constexpr Condition condition_of(bool met) {
  return met ? Condition::Met : Condition::Unmet;
}

// One evaluation pass: the plan of the first rule that fires, or none. Changes nothing but
// `session`. `cycles` are the journal's straddle cycles. Prices count when received at most 15 s
// before `clock`'s now.
[[nodiscard]] std::optional<Plan> evaluate_rules(const Settings& settings, ArmedSession& session,
                                                 std::span<const model::Position> positions,
                                                 const PriceState& prices, const Cycles& cycles,
                                                 const foundation::runtime::MonotonicClock& clock);

// The trigger ticks of `execution`: its `triggerTicks` when that is a non-negative JSON integer,
// else 3. Not capped here: `confirm_trigger` counts 0 as 1 and anything above 20 as 20.
[[nodiscard]] std::uint64_t trigger_ticks(const nlohmann::json& execution);

// Counts one tick of the trigger `key` at `now` and says whether it fires:
// - a key in `session.fired` never fires, and its entry is left as it is;
// - undecided drops the key's entry;
// - a gap of more than kConfirmWindow since the last counted tick restarts the count;
// - unmet restarts the count;
// - met at exactly the last counted price does not count (NaN never equals it);
// - otherwise the tick counts (saturating at 255); the trigger fires while the count reaches the
//   ticks needed (`ticks`, 0 meaning 1, at most kMaxTriggerTicks).
[[nodiscard]] bool confirm_trigger(ArmedSession& session, const std::string& key, double price,
                                   Condition condition, std::uint64_t ticks,
                                   foundation::runtime::TimePoint now);

// A plan with `key`, `orders` and `next`, the effect Standard, `require_flat` the orders of
// `orders` then `next` that are not exits, and `expected` the net, bought and sold quantities of
// `positions` by position key (a later position with the same key replaces an earlier one).
[[nodiscard]] Plan new_plan(std::string key, std::vector<Order> orders, std::vector<Order> next,
                            std::span<const model::Position* const> positions);

// The value of a JSON number (integer or not) above 0 and finite; none for anything else.
[[nodiscard]] std::optional<double> is_positive_number(const nlohmann::json& value);

// Whether `object[key]` is a JSON integer above 0 of which `quantity` is a whole multiple.
[[nodiscard]] bool quantity_fits_lot(std::uint64_t quantity, const nlohmann::json& object,
                                     std::string_view key);

}  // namespace app::automation::evaluator
