// app::automation::evaluator global rules: the account P&L and ATM-straddle limits, which guard
// the whole derivatives book at once and run before every other rule family.
//
// Rules, in this order (levels from the settings' `global` object, any JSON number, both sides
// inclusive):
//   "accountSL"          account P&L <= accountSL
//   "accountTarget"      account P&L >= accountTarget
//   "atmStraddleSL"      ATM straddle premium >= atmStraddleSL
//   "atmStraddleTarget"  ATM straddle premium <= atmStraddleTarget
// A rule is undecided while its value is unavailable, `global` is not an object or its level is
// not a number. They are judged only while some position is open; when one fires, its plan exits
// the same fraction (`<key>ExitFraction`, 1 unless a number) of every open position, and when any
// of them has no such exit the pass ends without a plan.
//
// Thread safety: pure functions; the caller holds the price state's lock.
#pragma once

#include <optional>
#include <span>

#include "app/src/automation/evaluator/pass.h"

namespace app::automation::evaluator {

// The P&L of the positions on a derivative segment, closed ones included: per position its
// realized part (`realized_mtm`, else the matched quantity times the average spread) plus its
// unrealized part at the fresh price (moved on from `last_price` and `unrealized_mtm` when both
// are present, else from the entry price). None when an open one has no fresh price.
[[nodiscard]] std::optional<double> account_pnl(std::span<const model::Position> positions,
                                                const PriceState& prices,
                                                const foundation::runtime::MonotonicClock& clock);

// The call plus put price at the ATM row of the chain `global` selects by `index` and `expiry`;
// none without the chain, its ATM row or a fresh price of either leg.
[[nodiscard]] std::optional<double> atm_straddle_premium(
    const nlohmann::json& global, const PriceState& prices,
    const foundation::runtime::MonotonicClock& clock);

// Step 3 of the pass: the four limits, with the pass's P&L and premium.
[[nodiscard]] SectionResult global_protection(Pass& pass);

}  // namespace app::automation::evaluator
