// fyers_backend::execution order_lookup: the operations on single Fyers orders that the order
// routes and the order batch share: fetching one order into the trading book, cancelling one live
// order, and cancelling every live order of the account one after another.
//
// A fetch answers with the order as the trading book holds it after the reply was applied, which
// can be newer than the reply. A cancellation refetches the order and sends nothing for one that
// has ended. Cancelling all stops at the first failure; the orders cancelled before it stay
// cancelled and the failure names them, so the user can tell which orders are gone. Each
// cancellation is logged.
//
// Thread safety: callable from any task. The cancellations are not serialised here: their
// callers hold `execution_lock`. The catalog and `trading` locks are held only for short steps,
// never across a request.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::execution {

inline constexpr std::string_view kInvalidOrderBook = "Invalid Fyers order book";
inline constexpr std::string_view kOrderAbsent = "Fyers order absent from broker book";
inline constexpr std::string_view kOrderUnavailable = "Fyers order is unavailable";
inline constexpr std::string_view kOrderAlreadyTerminal = "Fyers order is already terminal";
inline constexpr std::string_view kInvalidOrderSnapshot = "Invalid Fyers order snapshot";

// Asks Fyers for the order `order_id` (GET /orders with `id`), applies it to the trading book and
// yields the book's copy of it. Errors: "Invalid Fyers order ID" (no request), the texts above,
// the client's and the order converter's texts.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_fetch_order(std::shared_ptr<state::FyersState> state, std::string order_id);

// Cancels the live order `order_id` through the mutation sender. Yields {"appOrderID",
// "message": "Cancellation request accepted", "order_id", "success": true}; errors: the fetch's,
// kOrderAlreadyTerminal (nothing sent), the sender's.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_cancel_order(std::shared_ptr<state::FyersState> state, std::string order_id);

// A cancel-all that stopped: its text and the ids cancelled before it, in book order.
struct FyersCancelAllFailure {
  std::string error;
  std::vector<std::string> order_ids;
};

// Cancels every live order of Fyers' order book in the book's order. Yields {"order_ids": the ids
// cancelled, "success": true}; the failure of the first order that could not be read or
// cancelled (kInvalidOrderSnapshot, the client's, the converter's, fyers_cancel_order's) with
// the ids cancelled before it.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, FyersCancelAllFailure>>
fyers_cancel_all_orders(std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::execution
