// app::automation::evaluator straddle rules: the exits of the active straddle cycles and the
// entries of the straddle rules, with the cycle operations of straddle/cycle.h.
//
// Exits, for each active cycle in the order of the journal's map (plan key: the cycle key):
//   - a cycle marked `force_exit` closes its main legs, or its hedges when it has no main legs;
//   - a cycle left with hedges only closes them once it is forced out or its rule is gone or no
//     longer enabled;
//   - otherwise its stop and target are confirmed under "<cycle key>:exit" on the main legs'
//     combined premium, and a fired exit closes the main legs.
//
// Entries, for each rule of `straddleRules` in array order: the call and the put of one row of
// the chain of its `index` and `expiry` (the row of the cycle's legs, the row of `fixedStrike`, or
// the ATM row moved by `atmOffset` rows) are entered when their combined premium is above
// `triggerValue` (`comparator` ">") or below it (any other comparator), confirmed under the cycle
// key. A rule with an active cycle enters the quantity still to enter; one without opens a cycle
// while fewer than `counter` have been begun. "conditional_slices" limits every entry to
// `sliceQuantity`. A sold straddle with `autoHedgeEnabled` buys a call and a put
// `autoHedgeDistance` rows further out first and sends the main orders as the plan's `next`; when
// those hedges cannot be had there is no entry at all (never an unhedged one). An entry is held
// back while an open position on one of its instruments under its product is not the cycle's own.
// A false entry condition takes the cycle key out of the fired keys, so that the next slice can
// fire once the premium is back on the entry side.
//
// Thread safety: pure functions; the caller holds the price state's lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "app/src/automation/evaluator/pass.h"

namespace app::automation::evaluator {

// Whether some position of `open` has one of `tokens` and exactly `product`, and is not the
// cycle's own unchanged leg (any such position counts when there is no cycle).
[[nodiscard]] bool any_unowned_position(std::span<const model::Position* const> open,
                                        std::initializer_list<std::uint32_t> tokens,
                                        std::string_view product, const Cycle* cycle);

// The same for the call and put tokens of a straddle.
[[nodiscard]] bool any_unowned_leg_position(std::span<const model::Position* const> open,
                                            std::uint32_t ce, std::uint32_t pe,
                                            std::string_view product, const Cycle* cycle);

// The same for a straddle's two tokens and its two hedges' tokens.
[[nodiscard]] bool any_unowned_leg_or_hedge_position(std::span<const model::Position* const> open,
                                                     std::uint32_t ce, std::uint32_t pe,
                                                     std::uint32_t hedge_ce, std::uint32_t hedge_pe,
                                                     std::string_view product, const Cycle* cycle);

// Step 5 of the pass.
[[nodiscard]] SectionResult straddle_exits(Pass& pass);

// Step 7 of the pass.
[[nodiscard]] SectionResult straddle_entries(Pass& pass);

}  // namespace app::automation::evaluator
