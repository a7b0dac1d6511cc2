// fyers_backend::normalize positions: one entry of Fyers' net positions report into the common
// position row.
//
// The row has 22 keys, always present, written in byte order: account_id, bep, buy_amount,
// buy_avg, buy_qty, entry_price, exchange_instrument_id (the catalog token), exchange_segment
// (the exchange), instrument (the descriptor), last_updated (UTC, "+00:00"), market_lot, mtm,
// multiplier (the monetary multiplier, cross-currency rate included), net_amount, net_qty,
// product_type, realized_mtm, sell_amount, sell_avg, sell_qty, trading_symbol, unrealized_mtm.
// Quantities are signed 64-bit integers, every other number a double; a double that is not
// finite is written as null. Fyers rows carry no instrument_token.
//
// Thread safety: every function is pure but for the clock it reads; the lookup is only read.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "fyers-backend/src/normalize/symbol_index.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace fyers_backend::normalize {

// The unrealized profit: "unrealized_profit" when it is a finite number, else "pl" minus
// `realized` when "pl" is one. Error: "Fyers unrealized P&L missing".
[[nodiscard]] std::expected<double, std::string> fyers_unrealized_fallback(
    const nlohmann::json& position, double realized);

// Every member name the converter reads (of a report that is to be read by rows).
[[nodiscard]] std::span<const std::string_view> fyers_position_members();

// The row of one entry of account `client_id`. Errors, in the order the checks run: "Fyers
// position belongs to another account", "Fyers position symbol is absent from current catalog",
// "Invalid Fyers whole quantity" (buyQty, sellQty, netQty; a missing one too), "Fyers position
// cumulative quantities do not match net quantity" (a negative buy or sell, or buy - sell not
// net), "Fyers currency conversion rate missing" (crossCurrency "Y" without a positive numeric
// rbiRefRate), "Invalid Fyers monetary multiplier" (qtyMulti_com, else the catalog's, times the
// rate, not positive), "Fyers realized P&L missing", "Fyers unrealized P&L missing", "Fyers open
// position cost basis is unavailable" (an open position without a positive entry price).
[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_normalize_position(
    const nlohmann::json& position, std::string_view client_id, const FyersSymbolLookup& symbols,
    const foundation::runtime::Clock& clock);

}  // namespace fyers_backend::normalize
