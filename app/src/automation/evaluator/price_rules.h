// app::automation::evaluator price rules: the short option legs of one index that a price-check,
// price-action or price-difference rule exits or shifts (strike_shift.h).
//
// Rules live in the settings' `rules` under `priceCheckRules`, `priceActionRules` and
// `priceDiffRules`, judged in that order and each list in array order. A rule takes part only as
// an object with `enabled` true and the texts `uniqueId` and `index`.
//
// Check and action rules have a call leg and a put leg, judged call first. A leg is the one
// watched short position of the index on the leg's option type with the rule's instrument token
// (`ceInstrumentId` / `peInstrumentId`, integer or decimal text). A check leg acts when its fresh
// price is above `ceTriggerValue` / `peTriggerValue` and moves away by `moveAwaySteps` rows; an
// action leg acts when its fresh price is at or beyond `cePts` / `pePts` points from the entry
// price (the position's `entry_price`, else its `sell_avg`), away by `steps` rows after an upward
// break and closer after a downward one. `action` "exit" buys the leg back instead. Each
// direction of a leg is confirmed under its own key: "priceCheckRules:<id>:CE:true" and the like;
// the plan key leaves the direction off, and a leg whose plan key has fired is passed over.
// Shift rows: a non-negative integer, 0 counting as 1 and anything above 24 as 24; else 1.
//
// A difference rule compares the highest-priced watched short call and put of its index and, when
// they are more than `triggerValue` apart, shifts one of them by one row under
// "priceDiffRules:<id>": with `way` "move_away" the dearer leg away (the put on equal prices),
// otherwise the cheaper leg closer (the call on equal prices).
//
// A leg or rule that cannot be judged (no single position, no fresh price) drops its
// confirmations; one that fires without a possible plan lets the next leg or rule be judged.
//
// Thread safety: pure functions; the caller holds the price state's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app/src/automation/evaluator/pass.h"

namespace app::automation::evaluator {

// The index in `watched`, at or after `from`, of the next short position of `index` (ASCII case
// folded) whose option type (`optionType`, or `option_type` when that is not a text) is exactly
// `leg` ("CE" or "PE") and whose token is the rule's `ceInstrumentId` or `peInstrumentId`. None
// when no later position matches.
[[nodiscard]] std::optional<std::size_t> find_rule_leg_position(
    std::span<const WatchedPosition> watched, std::size_t from, std::string_view index,
    std::string_view leg, const nlohmann::json& rule);

// Step 6 of the pass.
[[nodiscard]] SectionResult price_rules(Pass& pass);

}  // namespace app::automation::evaluator
