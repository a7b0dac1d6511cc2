// dhan_backend::routes status: whether the back end is signed in, has its catalog and its feeds,
// and whether trading is held by an order of uncertain outcome. They read state only; none of
// them calls Dhan, and none fails on its own (the market and trading ones run only with a
// session, which the frame checks).
//
// - GET /health: {"broker": "dhan", "success": true}.
// - GET /api/session, /api/auth/dhan/status: its own session lookup; `logged_in`, `user_id` (the
//   client id, null when signed out), `restoring_session` (not signed in), `data_active` (the
//   session profile's data plan, false signed out), `credentials_configured` (always true),
//   `error` (the last error, "" when none).
// - GET /api/market/status, /api/market/health: `logged_in` true, `user_id`, `ws_connected` (the
//   market feed), `ready` and `instrument_count` (the catalog size the frame read),
//   `data_active`, `has_subscriptions`.
// - GET /api/trading/health: the journal's correlation ids (ascending) under the trading lock,
//   then `synced` under it again (a reconciliation may come between the two); `connected` and
//   `ws_connected` are the order feed's flag and `synced` together; `snapshot_mode` "stream".
//
// Thread safety: each read takes one short lock.
#pragma once

#include "dhan-backend/src/routes/frame.h"

#include <nlohmann/json.hpp>

namespace dhan_backend::routes {

[[nodiscard]] nlohmann::json dhan_health_reply();
[[nodiscard]] foundation::runtime::Task<nlohmann::json> dhan_session_status(
    lib::SharedDhanState state);
[[nodiscard]] nlohmann::json dhan_market_status(const DhanRouteContext& context);
[[nodiscard]] nlohmann::json dhan_trading_health(const lib::DhanState& state);

}  // namespace dhan_backend::routes
