// zerodha_backend::trading modify: changing a working order at Kite (POST
// /api/trading/orders/:id/modify).
//
// A modification is treated as a new placement of the changed order: the order as it would
// stand afterwards is validated against the instrument master with the placement rules, an exit
// order is reconciled against the open position (once before, once just before sending, with the
// filled quantity the book holds then), and only then is Kite's modify call sent, once, with only
// the fields the user gave (a market-type order always with its order type and a market
// protection of -1). The route holds the trading operations lock for its whole run, so it never
// interleaves with an order batch or a synchronising position route. Once sent the call runs to
// its end whatever the client does: an acknowledged or unknown outcome raises the order's
// quantity high-water mark in the placement ledger (the exit checks read it), and nothing else.
//
// Thread safety: `validate_order_modification` is pure; the handler serialises on the trading
// operations lock and holds the plain locks only for in-memory reads and writes.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/trading/records.h"

#include <cstdint>
#include <expected>
#include <string>

namespace zerodha_backend::trading {

// The form of Kite's modify call: the given fields in the order quantity, price, trigger_price,
// disclosed_quantity, order_type, validity (integers in decimal, prices as the shortest plain
// decimal without a fraction for whole values), then market_protection "-1" when the order type
// given is "SL-M" or "MARKET". Errors (Input), the first that applies: "Invalid modification
// quantity/price" (quantity below 1, negative disclosed quantity, a price or trigger price not
// finite or negative; -0 passes), "Invalid modification order type/validity" (an order type
// other than exactly SL, SL-M, LIMIT, MARKET, a validity other than exactly DAY, IOC), "At least
// one modification field is required".
[[nodiscard]] std::expected<kite::FormFields, error::ApiError> validate_order_modification(
    const ModifyOrder& modify);

// Writes the acknowledged ledger entry of `order_id` for `generation` (replacing any), with the
// leg's quantity raised to the larger of its own, the replaced entry's or, without one,
// `previous_quantity`; only while the session still holds a token of that generation. Removes
// no other entry.
void record_modified_order(const app::ZerodhaState& state, std::uint64_t generation,
                           const std::string& order_id, ValidatedLeg leg,
                           std::int64_t previous_quantity);

// The route. Errors: the body reader's refusals; Unauthorized; the readiness refusal; Input
// "Invalid broker order ID", "Order ID is not available in the broker history", "Instrument is
// absent from the master", the placement rules' texts, the exit checks' texts, "Invalid broker
// order variety", the texts of validate_order_modification; Storage "Order identity lookup
// failed"; Kite's refusal (Broker) or UnknownOutcome.
foundation::runtime::Task<foundation::net::Response> zerodha_modify_order_handler(
    app::ZerodhaState state, foundation::net::Request request);

}  // namespace zerodha_backend::trading
