// app::automation tracking: what the engine does once every order of its submission in flight is
// terminal in the broker's order book. It learns the fills, drops the pending submission and its
// queued plan, and then, by plan: queues the opening half of a shift once the closing half filled
// whole and the source position is flat; clears the protection that fired from the saved rows or
// the account limits; re-arms a price rule on the short option now held, or marks its leg done or
// switches it off; hands a straddle stage to the cycle logic. Afterwards the armed session's
// baseline follows the positions that the plan changed, so that a position the engine only
// reduced stays under protection.
//
// Plan keys read: "row:" + position key + ":SL" or ":TP" (split at the last ":", the position key
// holding ":" itself); "accountSL", "accountTarget", "atmStraddleSL", "atmStraddleTarget";
// "priceCheckRules:" or "priceActionRules:" + `uniqueId` + ":CE" or ":PE"; "priceDiffRules:" +
// `uniqueId`. A key of any other form clears nothing and re-arms nothing.
//
// Error texts: one that begins with "Waiting" is transient (the broker positions have not yet
// caught up; tracking runs again later); every other text is final (the user reviews the
// broker's orders before the engine goes on).
//
// Thread safety: pure functions over values the caller owns; `track_submissions` reads the price
// state and expects the caller to hold its lock.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/price_state.h"
#include "app/src/automation/state.h"
#include "foundation/src/runtime/monotonic_clock.h"

namespace app::automation {

// A shift filled whole but the broker still shows its source position.
inline constexpr std::string_view kWaitingForSourceClose =
    "Waiting for the source position to close";
// A shift whose closing orders filled only in part: the remaining exposure is the user's to judge.
inline constexpr std::string_view kShiftPartiallyFilled =
    "A shift only partially filled; review the remaining source exposure";

// Finishes `submission`, whose orders are all terminal in `book`, on `journal` (a copy the
// caller owns): the pending submission and the queued plan go; a straddle stage is the cycle
// logic's; otherwise the shift continuation is queued, the fired protection cleared and a fired
// price rule re-armed or switched off. Yields `rearmed`: true when the plan's rule may fire again
// (a price rule re-armed, a straddle cycle with entry slices still due). On error `journal` is
// left exactly as given.
[[nodiscard]] std::expected<bool, std::string> track_submissions(
    Journal& journal, const Submission& submission, std::span<const nlohmann::json> book,
    std::span<const model::Position> positions, const PriceState& prices,
    const foundation::runtime::MonotonicClock& clock);

// Brings the baseline of every position in the finished plan's `expected` map up to date: gone
// when the position is flat or missing, the position's quantities when it moved by exactly the
// plan's exit order on it, unchanged otherwise. A finished stop-loss of a row also drops the
// row's stop in force and its trailing state.
void match_pending_orders_to_positions(ArmedSession& session, const Plan& plan,
                                       std::span<const model::Position> positions);

// Lets the rule of `key` fire again: the key leaves `fired`, every short derivative position not
// yet in the baseline joins it as it stands now, and the confirmations start over.
void remember_short_fo_positions(ArmedSession& session, std::string_view key,
                                 std::span<const model::Position> positions);

// True when the "ce" or the "pe" leg of a price rule has a finite number above 0 in its member
// leg + `suffix` ("cePts", "peTriggerValue") and its leg + "Completed" is not the JSON value true.
[[nodiscard]] bool rule_has_armed_leg(const nlohmann::json& rule, std::string_view suffix);

// `rule_has_armed_leg` with the suffix "TriggerValue".
[[nodiscard]] bool rule_has_armed_trigger_leg(const nlohmann::json& rule);

}  // namespace app::automation
