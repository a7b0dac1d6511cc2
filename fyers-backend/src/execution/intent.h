// fyers_backend::execution intent: one order leg of a local API request (a batch leg, a margin
// leg, a modification's assembled leg) read into broker core's `OrderIntent` by broker core's
// reader, and the checked leg every Fyers order body is built from.
//
// Thread safety: pure.
#pragma once

#include "broker-core/src/orders/intent.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace fyers_backend::execution {

using broker_core::orders::OrderIntent;
using ValidatedOrder = broker_core::orders::ValidatedLeg;

// The leg in `value` (an object by key, an array by position; broker core's rules). The error is
// the reader's description, for diagnostics only: callers answer their own fixed text.
[[nodiscard]] std::expected<OrderIntent, std::string> fyers_read_order_intent(
    const nlohmann::json& value);

}  // namespace fyers_backend::execution
