// zerodha_backend::trading margin: the margin estimate of a set of order legs (POST
// /api/trading/margin).
//
// The legs are checked against the instrument master exactly as a placement would check them,
// while holding the master-generation lock (so an estimate never reads a master being
// replaced), turned into Kite's margin-calculator items and sent in one request; Kite's `data`
// is returned unchanged. Nothing is placed and nothing changes: the call is a read, never an
// order mutation. Legs are never sliced or protected here: a leg above its freeze limit is
// estimated whole and a MARKET leg is sent as MARKET.
//
// Thread safety: any number of estimates may run; the lock is held only for the master read and
// the validation, never across the Kite call.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace zerodha_backend::trading {

inline constexpr std::size_t kMaxMarginLegs = 100;

// Kite's margin item of a checked leg: {exchange, order_type, price, product, quantity,
// tradingsymbol, transaction_type, trigger_price (0 when none), variety}.
[[nodiscard]] nlohmann::json margin_order_json(const ValidatedLeg& leg);

// 200 {"data": Kite's data, "success": true}. Errors: the body reader's refusals; Unauthorized
// (no login, shutdown while waiting for the request slot, the login changed before sending or
// before replying); Input "Margin estimate requires 1–100 orders"; Input "Margin instrument
// absent from master"; the validation's Input texts; the store's error; Storage "Margin
// instrument lookup failed" when the lookup task dies; the Kite call's errors.
foundation::runtime::Task<foundation::net::Response> zerodha_margin_handler(
    app::ZerodhaState state, foundation::net::Request request);

}  // namespace zerodha_backend::trading
