// app::automation straddle status view: the runtime state of every straddle rule, written into
// that rule's own object in the settings the automation view shows, so that the rules panel can
// tell whether a cycle runs, in which phase, how much is entered and at which combined premiums
// it will exit, without reading the journal's records.
//
// Thread safety: a pure function over values the caller owns; the automation view builder calls
// it while it holds the automation state's lock.
#pragma once

#include <span>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/settings.h"

namespace app::automation {

// Decorates, in array order, every element of `settings.rules.straddleRules` that is an object
// whose `uniqueId` is a text; other elements stay as they are. Written into each (replacing keys
// of the same name):
//   `executedCount`  the rule key's count in `cycles.entries`, 0 when absent;
//   `cycleActive`    a cycle is stored under the rule key; `protectionActive` it has main legs;
//   `isExecuting`    the pending submission's plan has the rule key;
//   `phase`          "exiting" for a pending exit stage, or a pending entry while the cycle has
//                    `force_exit`; "entering" for another pending entry; without a pending
//                    submission: "exiting" (`force_exit`), "in_position" (main legs), "entering"
//                    (hedges only), "idle" (no cycle);
// and, null unless a cycle is active: `sl` and `target` (the levels the exit uses, null when
// not finite), `cycleId`, `capturedAvgPrice` (sum of the main legs' averages), `capturedQty`
// (smallest main leg), `remainingQty`, `capturedStrike` (the instrument `strike` of the first
// main leg's position), `capturedCeInstrumentId` / `positionCeQty` and `capturedPeInstrumentId` /
// `positionPeQty` (token and owned quantity of the first main leg whose position is a CE or PE
// option by its instrument's `optionType` or `option_type`), and `entryStatus`
// ("entry_stopped", "fully_entered" or "waiting_condition").
// When `rules` is an object without `straddleRules`, it gains that key with null. Only the given
// copy changes.
void decorate_straddle_state(Settings& settings, const Journal& journal,
                             std::span<const model::Position> positions);

}  // namespace app::automation
