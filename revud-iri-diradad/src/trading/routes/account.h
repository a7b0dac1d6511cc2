// revud_iri_diradad::trading::routes account: the Kotak account, balance, margin and trading-health
// routes under /api/trading.
//
// GET /account answers {"data": {"environment", "ucc", "user_id"}, "success": true} from what the
// back end holds, without asking Kotak: `ucc` and `user_id` are both the session's client code
// (empty before sign-in; no sign-in check is made) and `environment` is the configuration's.
//
// GET /health answers {"connected": o, "market_feed_connected": m, "success": true}: o is the
// order feed's connected flag (the feed that keeps the page's order book true), m the market
// feed's, both read without waiting (lib::kotak_order_feed_connected,
// lib::kotak_market_feed_connected): a feed client busy in a connect or a shutdown counts as not
// connected for that one request.
//
// GET /balance posts the limits request (`seg`, `exch` and `prod` all "ALL", whatever the account
// holds) and POST /margin the margin check of one prospective order (kotak_margin_payload) as
// plain jData forms (no order-limiter slot), and answer Kotak's reply unchanged as
// {"data": reply, "success": true}; every failure of the request, Kotak's "no records" included
// (404 "No Kotak records found"), is answered by kotak_error_response. The margin body is read
// as `MarginRouteRequest` (requests.h), whose refusals come before any request to Kotak.
//
// Account and health never fail. The session's read lock is held only while its client code is
// copied; balance and margin hold no lock across the request to Kotak.
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <string_view>

namespace revud_iri_diradad::trading::routes {

inline constexpr std::string_view kLimitsPath = "/quick/user/limits";
inline constexpr std::string_view kCheckMarginPath = "/quick/user/check-margin";

// The check-margin request of `body`: `brkName` "KOTAK", `brnchId` "ONLINE", the four enumeration
// texts, `prc` the price as the shortest plain decimal that reads back exactly (0 as "0", 250.0
// as "250", 2.5 as "2.5"), `qty` the quantity as a decimal integer (any sign), `tok` the token
// unchanged.
[[nodiscard]] orders::KotakMarginPayload kotak_margin_payload(const MarginRouteRequest& body);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_account_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_balance_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_margin_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_trading_health_handler(
    lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::trading::routes
