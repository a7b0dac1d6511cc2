// fyers_backend::execution batch: an order batch placed at Fyers, from the request body to one
// result per slice.
//
// After admission and slicing (slices.h), still under `execution_lock`: when the body asked for
// it, every open order is cancelled and the batch waits, on broker core's cancel-first sweep,
// until Fyers reports each of them CANCELLED (a fill meanwhile, another end, 30 s without one or
// the stop places nothing), fetching them again every 250 ms, or at once when the order socket
// reports one of them. Then every BUY slice goes before every other (broker core's side
// split; Fyers has no pause between the sides), and the first SELL waits until the BUYs the batch
// placed have filled. Each slice is journalled on disk before it leaves, sent once through the
// REST client, and settled by its acknowledgement. A slice that is not accepted stops every later
// one; one whose outcome is unknown stays in the journal, so the trading gate refuses further
// orders until the user has reviewed it. Nothing is ever placed a second time: a slice refused
// for margin, after a partial fill or not, is not retried.
//
// The batch runs as a task of the back end's group: a caller that goes away drops only its wait,
// and every slice sent still settles and is logged. A back end that stops ends the waits and its
// client sends no further slice.
//
// Thread safety: callable from any task; batches queue on `execution_lock`.
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/execution/slices.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::execution {

inline constexpr std::chrono::seconds kCancelConfirmLimit{30};
inline constexpr std::chrono::milliseconds kCancelConfirmRound{250};
inline constexpr std::chrono::seconds kBuyFillLimit{30};
inline constexpr std::chrono::milliseconds kBuyFillRound{500};

inline constexpr std::string_view kFilledWhileCancelling =
    "Original Fyers order filled while cancellation was pending; replacement was not sent. "
    "Reconcile positions.";
inline constexpr std::string_view kCancelNotConfirmed =
    "Fyers cancellation did not confirm CANCELLED; replacement was not sent.";
inline constexpr std::string_view kCancelNotTerminal =
    "Fyers cancellations are not terminal; replacement orders were not sent.";
inline constexpr std::string_view kCancelStopped =
    "Fyers replacement cancelled before confirmed cancellations";
inline constexpr std::string_view kEarlierLegFailed =
    "Earlier order leg failed, is uncertain, or has not filled; dependent order was not sent";
inline constexpr std::string_view kSessionChangedBeforeDispatch =
    "Fyers session changed before order dispatch";
inline constexpr std::string_view kJournalAfterAccept =
    "Fyers accepted this order, but its local journal could not be updated. Review broker "
    "reports before further trading.";
inline constexpr std::string_view kProtectedPricePolicy =
    "Limit computed from a fresh quote at dispatch; consult broker reports for the actual limit.";
inline constexpr std::string_view kProtectionKey = "_halvex_protection";
inline constexpr std::string_view kUnableToEncodeBatch = "Unable to encode Fyers batch result";

// "zq" and the first 18 of the 32 lower-case hex digits of a fresh random version-4 UUID; none
// when no randomness is available.
[[nodiscard]] std::optional<std::string> fyers_batch_correlation_id();

// The order body of `slice` tagged `correlation_id`; for a leg with a market protection above 0,
// with the protection key {"percent" (null when not finite), "token"} that the dispatch hook
// replaces by the limit of that moment.
[[nodiscard]] nlohmann::json fyers_slice_order_body(const OrderSlice& slice,
                                                    std::string_view correlation_id);

// The journal's copy of a slice's body: with the protection key, no `limitPrice` (the one sent is
// priced later) and `price_policy` saying so.
[[nodiscard]] nlohmann::json fyers_slice_journal_copy(nlohmann::json body);

// The unknown-outcome text of slice `correlation_id`.
[[nodiscard]] std::string fyers_batch_unknown_text(std::string_view correlation_id);

// The batch body of the order routes placed (see the top): the batch result JSON (also when
// every slice failed), or the text of a stop of the whole batch (admission, a leg, the
// cancel-first sweep, a back end that does not take the task). A session gone before a slice
// fails that slice and every later one with its text; the earlier results are kept.
// `fs` writes the journal.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_place_order_batch(std::shared_ptr<state::FyersState> state, nlohmann::json body,
                        foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// The second half alone: `prepared` (which holds `execution_lock` until it is dropped) cancelled
// first when it asks for it, then dispatched and answered, in the calling task.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_dispatch_order_batch(std::shared_ptr<state::FyersState> state, FyersPreparedBatch prepared,
                           foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::execution
