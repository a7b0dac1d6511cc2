// fyers_backend::routes modify: POST /api/trading/orders/{id}/modify, the change of one working
// Fyers order.
//
// Under `execution_lock` and the trading gate, the fill generation is read, then the order is
// fetched afresh (which may bring fills the book had not seen and so raise the generation: the
// change is then refused by the REST client as planned on positions that moved), rebuilt as a
// whole leg from its own values with the caller's changes laid over (broker core's
// `modification_leg`), read and validated like a new order, held to the exit check with its own
// unfilled quantity left out when it closes a position, and only then sent through the mutation
// sender (journalled, sent once). Fyers is sent the new total quantity as `qty`; the exit check
// and the order body the payload copies from work on what is still to be filled.
//
// The route runs as a task of the back end's group (the dispatcher's detached run), so a client
// that goes away does not cut it short.
//
// Thread safety: callable from any task; the `trading` lock is held only for short reads.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

inline constexpr std::string_view kMissingOrderInstrument = "Missing order instrument";
inline constexpr std::string_view kModifiedBelowFilled =
    "Modified Fyers quantity cannot be less than already filled quantity";
inline constexpr std::string_view kModificationAccepted = "Modification request accepted";

// The modification payload of `order_id`: `id`, `qty` the new total quantity, `type`,
// `limitPrice`, `stopPrice` and `disclosedQty` copied from the Fyers order body `order_body`
// (null where it lacks one) and `validity` the leg's.
[[nodiscard]] nlohmann::json fyers_modification_payload(std::string_view order_id,
                                                        std::int64_t quantity,
                                                        const nlohmann::json& order_body,
                                                        std::string_view validity);

// The modification of `order_id` by `changes` (any of `quantity`, `price`, `trigger_price`,
// `order_type`, `validity`, `disclosed_quantity`; others are ignored; null, the empty body,
// changes nothing). Yields {"appOrderID", "message": kModificationAccepted, "order_id",
// "success": true}. Errors: the gate's, the fetch's, "Fyers order is already terminal",
// kMissingOrderInstrument, the catalog's, "Invalid order modification" (also for a body that is
// neither an object nor null), the validator's, the whole-quantity reader's,
// kModifiedBelowFilled, the exit check's and the sender's (its unknown-outcome texts among them).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_modify_order(std::shared_ptr<state::FyersState> state, std::string order_id,
                   nlohmann::json changes);

}  // namespace fyers_backend::routes
