// zerodha_backend::trading routes: the trading side of the local API: health, account, balance,
// the order list, the three position routes, one order's history, trades, holdings,
// cancellation of one order and of all open orders, and the entry of the order batch.
//
// The reads pass Kite's answers through (the order list and history as the common order
// record); every Kite call is paced by the client and bound to the login it started with: a
// logout or a new login before the reply gives 401 rather than data of another session. The
// synchronising position routes hold the trading operations lock (`order_lock`) across their
// synchronisation, so they never overlap an order batch or a modification. Cancellations are
// order mutations: gated by readiness, sent once, never retried, and once sent they run to
// their end and are logged whatever the client does.
//
// Failures are answered with `api_error_response`; a body or query that does not read is
// refused with the plain-text replies of foundation/net/extract.h.
//
// Thread safety: every handler may run in any number of tasks at once. Plain locks (trading
// state, session, ledger, instrument cache) are held only for in-memory work.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/trading/order_services.h"
#include "zerodha-backend/src/trading/records.h"
#include "zerodha-backend/src/trading/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zerodha_backend::trading {

// The master rows of tokens from the state's instruments.sqlite (blocking); none found when the
// state has no master file.
[[nodiscard]] InstrumentLookup master_instrument_lookup(const app::ZerodhaState& state);

// The installed order services, or nullptr.
[[nodiscard]] const OrderServices* order_services_of(const app::ZerodhaState& state);

// {"success": true, "data": value} when the session still holds a token of `generation`, else
// Unauthorized.
[[nodiscard]] std::expected<nlohmann::json, error::ApiError> authenticated_data_reply(
    const app::ZerodhaState& state, std::uint64_t generation, nlohmann::json value);

// {error, positions, success, synced, synchronizing} from the books; Unauthorized when logged
// out, whatever the book holds.
[[nodiscard]] std::expected<nlohmann::json, error::ApiError> local_positions_reply(
    const app::ZerodhaState& state);
// Synchronises the books with Kite (joining the synchronisation in flight; without the trading
// operations lock, so orders go on meanwhile), brings the placement ledger up to date (and, with
// `clear_unknown`, forgets this login's placements of unknown outcome recorded before the call,
// through a synchronisation that starts after it), then answers local_positions_reply. Errors:
// Unauthorized (no login, shutdown, the login changed); Sync "Trading feed is disconnected; wait
// for reconnection" (nothing asked of Kite); the synchronisation's own (the ledger untouched).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, error::ApiError>>
synchronized_positions_reply(app::ZerodhaState state, bool clear_unknown);

// The current record of an order about to be cancelled or modified: the book's, else the
// acknowledged ledger entry of `generation` made into a record, else the last entry of Kite's
// history. Errors: Input "Invalid broker order ID" (nothing asked of Kite); Input "Order ID is
// not available in the broker history"; the history read's own.
[[nodiscard]] foundation::runtime::Task<std::expected<KiteOrder, error::ApiError>>
resolve_order_for_mutation(app::ZerodhaState state, std::string order_id, std::uint64_t generation);

// The handlers (route-table names).
foundation::runtime::Task<foundation::net::Response> zerodha_trading_health_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_account_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_balance_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_orders_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_local_positions_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_positions_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_refresh_positions_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_order_history_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_trades_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_holdings_handler(
    app::ZerodhaState state, foundation::net::Request request);
// 200 {appOrderID, message "Cancellation request accepted", order_id, success}.
foundation::runtime::Task<foundation::net::Response> zerodha_cancel_order_handler(
    app::ZerodhaState state, foundation::net::Request request);
// 200 with the batch outcome, also when single cancellations failed.
foundation::runtime::Task<foundation::net::Response> zerodha_cancel_all_orders_handler(
    app::ZerodhaState state, foundation::net::Request request);
// Reads the PlaceOrders body and hands it to the installed batch.
foundation::runtime::Task<foundation::net::Response> place_order_batch(
    app::ZerodhaState state, foundation::net::Request request);

// Sets every trading handler (these, the margin estimate, the payoff and the modification)
// under its route-table name.
void add_trading_handlers(lib::RouteHandlers& handlers);

}  // namespace zerodha_backend::trading
