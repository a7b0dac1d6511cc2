// fyers_backend::routes trading: the order and position routes the order screens and the
// automation engine call, each a thin step over the trading book, the reconciliation, the batch
// or the order operations.
//
// - GET /api/trading/orders: one reconciliation, then {"orders": every order of the book in
//   ascending id order, "success": true}.
// - GET /api/trading/positions: one reconciliation, then the positions reply;
//   GET /api/trading/positions/local: the positions reply from memory, no call to Fyers.
// - GET /api/trading/health: the trading connection (the order socket acknowledged and the book
//   synced), the market socket on its own, and the intents of unknown outcome.
// - GET /api/trading/payoff: the payoff of `underlying` (empty when absent) at `expiry` (none
//   when absent).
// - DELETE /api/trading/orders and POST /api/trading/orders/{id}/cancel: the cancellations under
//   `execution_lock`, so they wait for a batch or another mutation to end; the order batch takes
//   the lock itself.
// - GET /api/trading/orders/{id}/history: that one order fetched into the book.
// A failure of the operation a route calls is its failure, unchanged.
//
// Thread safety: callable from any task; the reads take the `trading` lock only for short copies.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "broker-core/src/routes/local_api.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace fyers_backend::routes {

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_order_book_route(std::shared_ptr<state::FyersState> state);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_positions_route(std::shared_ptr<state::FyersState> state);

// {"connected", "market_feed_connected", "pending_unknown", "pending_unknown_ids",
// "snapshot_mode": "stream", "success": true, "synced", "ws_connected"}; never waits.
[[nodiscard]] nlohmann::json fyers_trading_health(const state::FyersState& state);

[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_payoff_route(
    const state::FyersState& state, const broker_core::routes::QueryMap& query);

// Error: the first failure's text with the ids cancelled before it.
[[nodiscard]] foundation::runtime::Task<broker_core::routes::DetailedRouteOutcome>
fyers_cancel_all_route(std::shared_ptr<state::FyersState> state);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_cancel_order_route(std::shared_ptr<state::FyersState> state, std::string order_id);

// {"data": [the order record], "success": true}.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_order_history(std::shared_ptr<state::FyersState> state, std::string order_id);

}  // namespace fyers_backend::routes
