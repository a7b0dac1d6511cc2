// fyers_backend::routes account: the account, funds, holdings and trade-book routes, read-only.
//
// - GET /api/trading/account: the configured client id as `user_id`, with `account_type`
//   "client" and the account record {account_type, user_id, user_name}; no call to Fyers.
// - GET /api/trading/balance: GET /funds reshaped into the balance record the front end's balance
//   view reads: six amounts from the `fund_limit` rows by title (ASCII case folded, not
//   trimmed; the first row of a title decides), written as plain decimal text (1500.0 as "1500"),
//   the other fields fixed.
// - GET /api/trading/holdings, /api/trading/trades: the value under the reply's "holdings" or
//   "tradeBook" as it stands (null when absent).
// A failure of the REST client passes through unchanged.
//
// Thread safety: no lock of their own; any number at once.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

// The finite `equityAmount` of the first object row titled `title`. Errors: "Invalid Fyers fund
// amount" (that row's amount is not a finite JSON number), "Required Fyers fund heading missing".
[[nodiscard]] std::expected<double, std::string> fyers_fund_amount(const nlohmann::json& rows,
                                                                   std::string_view title);

[[nodiscard]] nlohmann::json fyers_account(const state::FyersState& state);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> fyers_balance(
    std::shared_ptr<state::FyersState> state);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> fyers_holdings(
    std::shared_ptr<state::FyersState> state);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> fyers_trades(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::routes
