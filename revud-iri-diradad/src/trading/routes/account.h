// revud_iri_diradad::trading::routes account: the Kotak account and trading-health routes under
// /api/trading.
//
// GET /account answers {"data": {"environment", "ucc", "user_id"}, "success": true} from what the
// back end holds, without asking Kotak: `ucc` and `user_id` are both the session's client code
// (empty before sign-in; no sign-in check is made) and `environment` is the configuration's.
//
// GET /health answers {"connected": b, "success": true}, b being the market feed's connected
// flag read without waiting (lib::kotak_market_feed_connected): a feed client busy in a connect
// or a shutdown counts as not connected for that one request.
//
// Neither route fails. The session's read lock is held only while its client code is copied.
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

namespace revud_iri_diradad::trading::routes {

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_account_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_trading_health_handler(
    lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::trading::routes
