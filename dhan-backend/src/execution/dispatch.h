// dhan_backend::execution dispatch: one slice of a batch sent to Dhan, so that an order whose
// answer is lost is neither forgotten nor sent twice.
//
// In order: the session the batch started with (none: a session error, and the batch records
// it); the book reconciled when it is not synced; the exit check; a fresh correlation id and the
// place-order body; the body written to the pending-intent journal and saved to disk before the
// request leaves (a failed save sends nothing); POST "/orders" as an order mutation carrying the
// book epoch read before the check. A send whose outcome is open (the client's texts with
// "unknown", "interrupted" or "reconcile mutations") is looked up at Dhan by its correlation id;
// found, it is the acknowledgement, else the entry stays and the trading gate holds further
// orders until a reconciliation finds the order by its tag or the user reviews it. Any other
// failure placed nothing: the entry goes. An acknowledgement is completed, normalised, merged
// into the order cache (which publishes it) and its entry removed.
//
// The result's state: "accepted"; "unknown" whenever the journal entry stays (the order may be
// live); else "rejected". An acknowledgement whose status is REJECTED is a refusal ("Dhan
// rejected order <id>: <reason>"), merged and settled like any answered order.
//
// Thread safety: the batch serialises dispatches with `order_mutation_lock`; the trading lock is
// held for short reads and changes only, never across a request or a save.
#pragma once

#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/intent.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dhan_backend::execution {

using broker_core::orders::OrderIntent;
using broker_core::orders::SliceResult;

inline constexpr std::string_view kSessionChangedBeforeDispatchText =
    "Dhan session changed before order dispatch";
inline constexpr std::string_view kPositionGoneText = "Position no longer exists";
inline constexpr std::string_view kExitSideText = "Exit side must oppose the current net position";
inline constexpr std::string_view kExitQuantityText =
    "Exit quantity exceeds the unreserved open position";
inline constexpr std::string_view kJournalNotUpdatedWarning =
    "Dhan accepted this order, but its local journal could not be updated. Review broker reports "
    "before further trading.";

// One order of a batch: the leg with the slice's quantity (its disclosed quantity lowered to
// it), the leg's place in the request, the slice's place in its leg, and the leg's instrument.
struct DhanOrderSlice {
  OrderIntent order;
  std::uint64_t source_index = 0;
  std::uint64_t slice_index = 0;
  catalog::Instrument instrument;
};

enum class DhanDispatchOutcome { Accepted, AcceptedWithWarning, Failed, SessionError };

// What became of a slice: the outcome, its result (for a session error: "rejected" with the
// session's text), and the order id Dhan gave (accepted only).
struct DhanSliceDispatch {
  DhanDispatchOutcome outcome = DhanDispatchOutcome::Failed;
  SliceResult result;
  std::optional<std::string> order_id;
};

// "kq" and the first 28 lower-case hex digits of a fresh random version-4 UUID (30 characters);
// none when no randomness is available.
[[nodiscard]] std::optional<std::string> dhan_correlation_id();

// Nothing when the slice may go; else kPositionGoneText, kExitSideText or kExitQuantityText.
// Only an exit slice is checked: against the first committed position row of its token and
// product, less what working orders of its side already reserve (`excluded` left out).
[[nodiscard]] std::optional<std::string> dhan_check_exit_quantity(
    const lib::DhanState& state, const DhanOrderSlice& slice,
    std::optional<std::string_view> excluded = std::nullopt);

// The common order record of an acknowledgement `ack` naming `order_id` for the slice sent as
// the body of `sent` (dhan_order_request_members): `orderStatus` TRANSIT when absent, what the
// acknowledgement leaves out taken from the body, the instrument's symbol, no fill; normalised
// for `client_id`, with the slice's `instrument` descriptor and `exit_position`. Errors: the
// normaliser's.
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_acknowledged_order(
    nlohmann::json ack, const std::string& order_id, const DhanOrderRequestMembers& sent,
    const DhanOrderSlice& slice, std::string_view client_id);

// The dispatch (see the top). `fs` is the tests' seam for the journal saves.
[[nodiscard]] foundation::runtime::Task<DhanSliceDispatch> dhan_dispatch_slice(
    lib::SharedDhanState state, DhanOrderSlice slice, std::uint64_t session_generation,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace dhan_backend::execution
