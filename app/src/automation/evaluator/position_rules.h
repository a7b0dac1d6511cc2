// app::automation::evaluator position rules: the stop-loss, target and trailing stop of single
// positions, saved in the settings' `rows` under the position key.
//
// For each watched position, in order: a stop (`rowSls` above 0; in force: the trailed stop of an
// enabled trailing entry, else the stop first recorded in the session's `live_stops`, else the
// saved one; recorded in `live_stops` on every pass), then a target (`rowTargets` above 0). A long
// position stops at a price <= stop and takes its target at >= target; a short one the other way
// round. The stop is judged first; a fired rule exits its fraction of the position
// (`rowSlExitFractions` / `rowTargetExitFractions`, 1 without an entry) and ends the pass, without
// a plan when that exit cannot be built.
//
// A trailing entry moves on only with a fresh price: the execution's `trailingSL` mode and ratio
// replace the entry's, then an enabled entry keeps the best price seen and trails the base stop
// (`baseSL`, else the saved stop) by ratio x the move from its reference price ("profit" mode:
// from the position's entry price, else its average, when above 0). A long stop only rises, a
// short one only falls and never below 0.05.
//
// Thread safety: pure functions; the caller holds the price state's lock.
#pragma once

#include <string_view>

#include "app/src/automation/evaluator/pass.h"

namespace app::automation::evaluator {

// The lowest stop a short position's trailing can reach.
inline constexpr double kLowestShortStop = 0.05;

// a / b of a ratio text "a:b" (split at the first ":"), both unsigned 16-bit decimal integers
// above 0 with at most a leading "+"; 0.5 for any other text.
[[nodiscard]] double trailing_ratio(std::string_view text);

// Moves `entry` on with a fresh `price` of `position` (see the top); the trailed stop when the
// entry is enabled, none otherwise. `saved_stop` is the position's `rowSls` value.
[[nodiscard]] std::optional<double> trail_stop(Trailing& entry, const nlohmann::json& execution,
                                               const model::Position& position, double price,
                                               double saved_stop);

// Step 4 of the pass.
[[nodiscard]] SectionResult position_protection(Pass& pass);

}  // namespace app::automation::evaluator
