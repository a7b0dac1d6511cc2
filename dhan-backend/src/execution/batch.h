// dhan_backend::execution batch: what POST /api/trading/orders runs on the Dhan back end, and the
// cancellation of every open order.
//
// A batch holds `order_mutation_lock` from start to end and, in order: passes the trading gate
// (keeping the session generation); checks the body; reads, looks up and validates every leg
// (broker core's validator over the catalog record), protects a market leg from a fresh quote
// (broker core's protected limit price), cuts it at its freeze limit in whole lots (broker
// core's slicing), at most 1,000 slices in all; when asked, cancels every open order through
// broker core's cancel-first sweep and waits until each cancellation is final at Dhan, then
// reconciles; sends the BUY slices before the others (broker core's side split), the selling
// slices only once every bought order has filled; and after the first slice that fails, is
// uncertain or whose session is gone, records every later slice refused and unsent. Every slice
// goes through the journal (dispatch.h). A slice that the order queue refused unsent because the
// book moved while it waited (the batch's own earlier fills do that) is planned again on the
// reconciled book, its exit check included, `kSlicePlanAttempts` plans at most (broker core's replan). The reply
// is broker core's batch summary. Nothing is ever sent twice, nor placed again after a refusal
// that Dhan gave or that may have reached it.
//
// Thread safety: batches are serialised by `order_mutation_lock`; the route runs each as a task
// of the back end's group, so it runs to its end when its caller goes away.
#pragma once

#include "broker-core/src/routes/local_api.h"
#include "dhan-backend/src/execution/dispatch.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::execution {

inline constexpr std::string_view kOnlyOwnAccountText =
    "Only the authenticated Dhan client account is supported";
inline constexpr std::string_view kBatchSizeText = "An order batch must contain 1\u20131000 orders";
inline constexpr std::string_view kInvalidLegText = "Invalid canonical Dhan order";
inline constexpr std::string_view kIndexText = "An index cannot be traded directly";
inline constexpr std::string_view kCatalogInvalidText =
    "Dhan catalog lot or tick size is invalid; refresh the Dhan catalog";
inline constexpr std::string_view kStaleQuoteText =
    "A fresh Dhan quote is required for market protection";
inline constexpr std::string_view kQuoteMissingText = "Dhan quote missing";
inline constexpr std::string_view kFreezeBelowLotText = "Freeze limit must allow at least one lot";
inline constexpr std::string_view kTooManySlicesText = "Order batch exceeds 1,000 slices";
inline constexpr std::string_view kInvalidSnapshotText = "Invalid Dhan order snapshot";
inline constexpr std::string_view kReplacementStoppedText =
    "Dhan replacement cancelled before confirmed cancellations";
inline constexpr std::string_view kNotTerminalText =
    "Dhan cancellations are not terminal; replacement orders were not sent.";
inline constexpr std::string_view kDependentText =
    "Earlier order leg failed, is uncertain, or has not filled; dependent order was not sent";
inline constexpr std::string_view kEncodeText = "Unable to encode Dhan batch result";

// The waits of a batch: the confirmation of cancellations (polled every `cancel_poll`, at most
// `cancel_limit`) and the fills of the bought legs (every `fill_poll`, at most `fill_limit`).
struct DhanBatchTimings {
  std::chrono::milliseconds cancel_poll{250};
  std::chrono::milliseconds cancel_limit{30'000};
  std::chrono::milliseconds fill_poll{500};
  std::chrono::milliseconds fill_limit{30'000};
};

// A cancel-all that stopped at a failed cancellation: its text and the orders it had cancelled.
struct DhanCancelAllError {
  std::string text;
  std::vector<std::string> order_ids;
};

// {"order_ids": [the ids cancelled, in Dhan's order], "success": true}: every open order of the
// account (GET "/orders", each row normalised; terminal ones skipped) cancelled one after
// another with dhan_cancel_order. The first failure ends it (see DhanCancelAllError).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, DhanCancelAllError>>
dhan_cancel_open_orders(lib::SharedDhanState state);

// The error reply of a cancel-all that failed: its text, and the ids as `order_ids`.
[[nodiscard]] broker_core::routes::RouteError dhan_cancel_all_error(DhanCancelAllError error);

// Everything the batch checks and builds before anything is cancelled or sent: the body, then
// every leg read, looked up, validated, protected and sliced, into the slices in the order built
// (leg by leg, slice by slice). Errors: the batch texts above, the catalog's, the validator's.
[[nodiscard]] std::expected<std::vector<DhanOrderSlice>, std::string> dhan_prepare_order_batch(
    const lib::DhanState& state, const nlohmann::json& body);

// The batch (see the top): its reply or one error, a text; when the cancellation of every open
// order asked for first stopped at a failed cancellation, also the ids it had cancelled.
[[nodiscard]] foundation::runtime::Task<
    std::expected<nlohmann::json, broker_core::routes::RouteError>>
dhan_place_order_batch(lib::SharedDhanState state, nlohmann::json body,
                       DhanBatchTimings timings = {});

}  // namespace dhan_backend::execution
