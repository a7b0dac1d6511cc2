// app::automation protection end: a position's stop-loss, target, trailing stop and exit
// fractions belong to that position and end with it, never passing to the next position of the
// same contract (which has the same position key).
//
// The runtime loop asks, at every pass whose positions are synchronised, which protected keys
// have ended: a key with no open position (no position with that key whose net quantity is not
// 0), however it became flat; or a key whose open position is on the other side than at the last
// synchronised pass (one order that sold more than the long). Protection saved since the last
// pass is left to the next one: it was set for what the page shows now, which positions read
// before the save may not show yet. Their
// entries leave the five row maps of the document, their rule memory leaves the armed session,
// and one log line names each.
//
// Thread safety: pure functions, and a writer that expects the caller to hold the lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/automation/model/position.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"

namespace app::automation {

// A position key whose protection ended, with the position's symbol and why.
struct EndedProtection {
  std::string key;
  std::string symbol;    // the trading symbol of the last row seen with that key ("" when none)
  bool flipped = false;  // open on the other side; else flat
  friend bool operator==(const EndedProtection&, const EndedProtection&) = default;
};

// The keys of `rows` (any of its five maps) whose protection ended, in key order. `before`: the
// positions of the last synchronised pass of the same account (empty: no side is compared);
// `rows_before`: the rows at that pass (none: no key counts as saved since).
[[nodiscard]] std::vector<EndedProtection> ended_protection(const Protection& rows,
                                                            std::span<const model::Position> now,
                                                            std::span<const model::Position> before,
                                                            const Protection* rows_before);

// Removes every ended key from the document's row maps (one journal write) and from the armed
// session's trailing stops, live stops and confirmations, and logs one line for each. Nothing is
// written for an empty list. Errors: the store's (nothing changes then).
[[nodiscard]] StoreResult end_protection(AutomationState& state,
                                         const std::vector<EndedProtection>& ended);

}  // namespace app::automation
