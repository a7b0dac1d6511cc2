// dhan_backend::state fills: the check that Dhan's three reports of the day's executions agree
// before trading may be armed: the fills of the cached orders, the trade book and the day
// quantities of the positions.
//
// The phases run in order, trades, then orders, then positions, and the first disagreement ends
// the check; so that order decides the text a user sees when several reports lag.
//
// Thread safety: pure; the caller passes a copy of the cached orders taken under the trading lock.
#pragma once

#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace dhan_backend::state {

// Checks the raw GET /trades and GET /positions reports (Dhan's keys) against the cached orders
// of the account `client_id` (the cache's records, one per order id). Errors, with the phase that
// finds them:
// - trades: "Dhan trade snapshot was not an array", "Dhan trade belongs to another client
//   account", "Dhan trade identity missing", "Invalid whole quantity in Dhan response", "Invalid
//   Dhan traded quantity", "Dhan trade quantity overflow", "Dhan order fill overflow";
// - orders: "Invalid whole quantity in Dhan response", "Dhan order fills and trade book differ;
//   waiting for authoritative reconciliation", "Dhan trade book contains fills missing from the
//   order snapshot";
// - positions: "Dhan position snapshot was not an array", "Invalid whole quantity in Dhan
//   response", "Dhan positions lag executed trades; trading remains disarmed until reports
//   agree", "Dhan positions are missing an executed trade; waiting for reconciliation".
// A trade reported twice (same segment and exchange trade id) counts once; products are compared
// after mapping I and INTRADAY to MIS, M and MARGIN to NRML, C to CNC.
// The members of the trade and position rows the check reads (a report read keeping only these
// is checked as the whole report is).
[[nodiscard]] std::span<const std::string_view> dhan_fill_trade_members();
[[nodiscard]] std::span<const std::string_view> dhan_fill_position_members();

[[nodiscard]] std::expected<void, std::string> dhan_reconcile_fills(
    const nlohmann::json& positions, const nlohmann::json& trades,
    std::span<const lib::SharedJson> orders, std::string_view client_id);

}  // namespace dhan_backend::state
