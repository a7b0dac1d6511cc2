// broker_core::orders replan: a slice of a batch planned again when its back end's sender refused
// it before sending anything.
//
// A slice is planned on the book as it stood: the book reconciled, its change counter read, the
// exit check passed, a fresh correlation id journalled. The broker's fills of the batch's own
// earlier slices can move the book while the slice waits for its rate slot; the sender then
// refuses it unsent, since it was decided on a book that no longer holds. Nothing of it reached
// the broker and its journal entry is gone, so the batch plans it again on the fresh book (which
// runs the exit check again: a square-off never sells more than the position), up to
// `kSlicePlanAttempts` plans in all; after that the refusal stands. Only a refusal that is
// certainly unsent may be planned again: the back end's predicate names exactly those, and every
// other result (accepted, refused by the broker, of unknown outcome) is the slice's at once.
//
// Thread safety: one plan is one task's; `attempt` and `refused_unsent` are called from it one at
// a time.
#pragma once

#include "foundation/src/runtime/runtime.h"

#include <functional>
#include <utility>

namespace broker_core::orders {

// How often a slice is planned before the sender's refusal for a moved book stands. One fill can
// move a book more than once (its report, then the reconciliation that takes it in, and the
// order feed's follow-up run), and on a busy machine the window between a plan and its send is
// long (two synced journal saves and the rate slot): three plans were seen to run out.
inline constexpr int kSlicePlanAttempts = 6;

// Awaits `attempt` (one whole plan of the slice: its checks, its journal entry and its send) and
// again while `refused_unsent` holds for its result, `attempts` times at most; yields the last
// result.
template <class Result>
[[nodiscard]] foundation::runtime::Task<Result> plan_slice_until_sent(
    std::function<foundation::runtime::Task<Result>()> attempt,
    std::function<bool(const Result&)> refused_unsent, int attempts = kSlicePlanAttempts) {
  for (int planned = 1;; ++planned) {
    auto once = attempt();
    Result result = co_await std::move(once);
    if (planned >= attempts || !refused_unsent(result)) co_return std::move(result);
  }
}

}  // namespace broker_core::orders
