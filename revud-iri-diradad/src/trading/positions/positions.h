// revud_iri_diradad::trading::positions: the Kotak positions, trades and holdings routes under
// /api/trading.
//
// GET /positions refreshes the position context from Kotak's position book (the context's sync
// lock held through the fetch, so refreshes and the order feed's reseed reach Kotak one after
// the other; reads that arrive while one refresh of this route runs wait for it and answer what
// it published, so any number of concurrent reads cost one fetch), publishes "position" (the rows)
// and then "position_snapshot"
// ({"positions", "revision"}) on `trading_events`, and answers
// {"data": rows, "positions_revision": revision, "success": true}. The trading relay drops the
// first and forwards the second as "position" with normalised rows, so a client of the front
// door's trading stream receives one "position" per refresh. A failed fetch answers its error
// and changes nothing: the rows, the revision and the streams stay as they were. After a
// successful refresh the exits recorded without an order number before it began are cleared
// from the exit registry (exits::kotak_clear_unknown_exits): the fresh position shows what they
// did. The registry's lock is only tried, never waited for; when it is busy nothing is cleared.
//
// GET /positions/local answers the same form from the context without asking Kotak and without
// an event; before sign-in (the session holds no token) it answers {"success": false}, HTTP 200.
//
// GET /trades and GET /holdings pass Kotak's trade book and holdings through unchanged as
// {"data": reply, "success": true}; Kotak's "no records" answer is an error here (404 "No Kotak
// records found"), as is every other failure of the request (kotak_error_response).
//
// Rows are ordered by trading symbol (byte-wise, stable), in the reply and in both events.
//
// Thread safety: every handler may run in any number of tasks at once; none holds a lock across
// the events or the reply.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace revud_iri_diradad::trading::positions {

inline constexpr std::string_view kTradesPath = "/quick/user/trades";
inline constexpr std::string_view kHoldingsPath = "/portfolio/v1/holdings";

using lib::KotakPublishedPositions;

// Seeds the position context again from Kotak's position book (its sync lock held through the
// fetch) and publishes "position" (the rows) then "position_snapshot" ({"positions",
// "revision"}) on `trading_events`. Errors: the seed's; nothing is published then.
[[nodiscard]] foundation::runtime::Task<std::expected<KotakPublishedPositions, KotakError>>
kotak_refresh_positions(lib::SharedKotakAppState state);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_positions_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_local_positions_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_trades_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_holdings_handler(
    lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::trading::positions
