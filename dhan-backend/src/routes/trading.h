// dhan_backend::routes trading: the account, funds and margin answers, and the order mutations of
// the local API (batch placement, cancel-all and the cancellation of one order).
//
// - GET /api/trading/account: the configured client id as the account, without calling Dhan;
// - GET /api/trading/balance: Dhan's `/fundlimit` report of the signed-in account as the limits
//   object the balance panel reads, amounts as plain decimal texts;
// - POST /api/trading/margin: `/margincalculator` once per order, one after another, for 1 to
//   100 orders; the first failure ends the request;
// - POST /api/trading/orders, DELETE /api/trading/orders and POST
//   /api/trading/orders/{id}/cancel: the batch, cancel-all and cancel of execution/ and client/,
//   each run as a named task of the back end's mutation group that the route only awaits, so
//   that once started it runs to its end and records every outcome when the caller goes away.
//   A cancel-all that stopped at a failed cancellation, alone or first in a batch, answers its
//   text with `order_ids`, the orders it had cancelled before it;
//
// - POST /api/trading/orders/{id}/modify: execution/'s modification, a task of the mutation group
//   like the batch;
// - GET /api/trading/orders and GET /api/trading/positions: a fresh reconciliation with Dhan's
//   reports first (its error answered as its text), then the cached orders in order-id order or
//   the committed positions; GET /api/trading/positions/local: the positions without one;
// - GET /api/trading/orders/{id}/history: the one current record of the order (Dhan keeps no
//   history of its states), merged into the cache on the way.
//
// - POST /api/trading/positions/refresh: the clearing of the uncertain-order hold, a task of the
//   mutation group: a fresh reconciliation, then the journal emptied and saved, provided every id
//   it still holds is among the body's `reviewed_correlations`; the positions reply;
// - GET /api/trading/payoff: market/'s payoff of the query's `underlying` and `expiry`.
//
// The order id of a path is checked before anything runs, since it goes into Dhan's paths.
//
// Thread safety: no lock of this back end is held while a request waits for Dhan.
#pragma once

#include "dhan-backend/src/routes/frame.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace dhan_backend::routes {

inline constexpr std::string_view kBalanceOtherAccountText =
    "Dhan balance belongs to a different account";
inline constexpr std::string_view kMarginCountText = "Margin estimates require 1\u2013100 orders";
inline constexpr std::string_view kMarginIntentText = "Invalid margin intent";
inline constexpr std::string_view kReviewRequiredText =
    "Refresh and review Dhan orders before clearing an uncertain order hold";
inline constexpr std::string_view kMutationInterruptedText =
    "Dhan order request did not run because the back end is stopping";

// {"orders": every cached order in ascending byte order of its id, "success": true}, read under
// the trading lock.
[[nodiscard]] nlohmann::json dhan_orders_reply(const lib::DhanState& state);

[[nodiscard]] nlohmann::json dhan_account_reply(const lib::DhanState& state);

// The limits of a `/fundlimit` answer for the account `client_id`, or kBalanceOtherAccountText.
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_funds_reply(
    const nlohmann::json& report, std::string_view client_id);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> dhan_balance(
    DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> dhan_margin(
    DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<broker_core::routes::DetailedRouteOutcome>
dhan_place_orders_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<broker_core::routes::DetailedRouteOutcome>
dhan_cancel_all_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_cancel_order_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_orders_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_modify_order_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_positions_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_order_history_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_refresh_positions_route(DhanRouteContext context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_payoff_route(DhanRouteContext context);

}  // namespace dhan_backend::routes
