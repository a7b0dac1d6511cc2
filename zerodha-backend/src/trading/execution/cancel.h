// zerodha_backend::trading::execution cancel: cancelling every open order, as the order batch
// does first when asked to and as the cancel-all route does.
//
// Cancellations are order mutations: each passes the readiness gate and is sent once, never
// retried; one whose effect at Kite cannot be known is reported as unknown.
//
// Thread safety: any task may call it; it holds no lock across its awaits.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/execution/outcome.h"

#include <expected>

namespace zerodha_backend::trading::execution {

// Reads Kite's order book and cancels, in Kite's order, every order whose status is exactly
// "OPEN", "TRIGGER PENDING" or "AMO REQ RECEIVED", one record each (source index its position
// among those orders, quantities its pending quantity; accepted, rejected or unknown). Errors
// that end the call (records so far are dropped): require_trading_ready's before the read and
// before every cancellation (Unauthorized for another login), and the read's own.
[[nodiscard]] foundation::runtime::Task<std::expected<BatchOutcome, error::ApiError>>
cancel_open_orders(app::ZerodhaState state);

}  // namespace zerodha_backend::trading::execution
