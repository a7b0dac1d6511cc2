// dhan_backend::execution modify: the modification of one working Dhan order.
//
// Under `order_mutation_lock` and the trading gate, the order is fetched afresh, rebuilt as an
// order leg from its own values with the caller's changes laid over (any of `quantity`, `price`,
// `trigger_price`, `order_type`, `validity`, `disclosed_quantity`), held to the shared order rules
// and, when it closes a position, to the exit check with its own open quantity left out. Dhan
// is sent the quantity still to be filled, under the order id as the counted modification key,
// with the book epoch read before the fetch.
//
// Thread safety: the trading lock is held for in-memory reads only, never across an await.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace dhan_backend::execution {

inline constexpr std::string_view kMissingOrderInstrumentText = "Missing order instrument";
inline constexpr std::string_view kInvalidModificationText = "Invalid order modification";
inline constexpr std::string_view kModifiedBelowFilledText =
    "Modified Dhan quantity cannot be less than already filled quantity";
inline constexpr std::string_view kModificationAcceptedText = "Modification request accepted";

// True when a committed row of `positions` has the intent's instrument as its
// `exchange_instrument_id` (a non-negative JSON integer) and product as its `product_type`, and
// the intent's side opposes its `net_qty` (a JSON number or decimal text).
[[nodiscard]] bool dhan_intent_closes_position(const nlohmann::json& positions,
                                               const broker_core::orders::OrderIntent& intent);

// {"appOrderID", "message": kModificationAcceptedText, "order_id", "success": true}. Errors:
// kInvalidOrderIdText, the gate's, the fetch's, kOrderTerminalText, kMissingOrderInstrumentText,
// the catalog's, kInvalidModificationText, the order rules', the whole-quantity reader's,
// kModifiedBelowFilledText, the exit check's and the sender's (its unknown-outcome texts).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_modify_order(lib::SharedDhanState state, std::string order_id, nlohmann::json changes);

}  // namespace dhan_backend::execution
