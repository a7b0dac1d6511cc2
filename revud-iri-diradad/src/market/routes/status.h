// revud_iri_diradad::market::routes status: readiness, sign-in status and the sign-in retry.
//
// GET /api/market/status: {"has_subscriptions", "instrument_count", "logged_in",
// "market_status", "ready", "success", "user_id", "ws_connected"}. `ready` needs a registry
// holding at least one instrument; `market_status` is the latest "nse_cm" status message or
// "unknown"; `ws_connected` is lib::kotak_market_feed_connected, the one reading of the feed
// client's flag that the health answers use too (the client's mutex tried without waiting; a
// client busy in a connect or a shutdown counts as not connected).
//
// GET /api/auth/kotak/status: {"credentials_configured": true, "logged_in",
// "restoring_session": !logged_in, "success": true, "user_id"}. The back end writes
// `credentials_configured` itself; the front door's own addition of it changes nothing.
//
// POST /api/market/auth/refresh: without a session and with the start-up stage "idle", raises
// the sign-in retry signal and answers {"retrying": true, "success": true}; otherwise 400
// {"error": "Reconnect the Kotak terminal to replace an existing session", "success": false}.
//
// The login session counts as present exactly when its `token` is not empty; the user id is
// its `ucc`. Every route waits for a read hold on the session (a sign-in writing it finishes
// first); the market status keeps that hold while it gathers the rest.
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

namespace revud_iri_diradad::market::routes {

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_market_status_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_auth_status_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_auth_refresh_handler(
    lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::market::routes
