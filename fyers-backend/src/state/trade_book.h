// fyers_backend::state trade book: the proof that the broker's order book, positions and trade
// book describe the same fills, which a reconciliation needs before it accepts new positions.
//
// In this order, the first disagreement ends the check:
//   1. the trade book is an array ("Invalid Fyers trade book");
//   2. each trade, in order: clientId, then client_id, when present, equal the account's client
//      id ("Fyers trade belongs to another account"; null and empty fail too); orderNumber and
//      tradeNumber not empty ("Fyers trade identity missing"); a trade already seen by (exchange,
//      tradeNumber) is counted once and not checked further; tradedQty a whole quantity of at
//      least 1 ("Invalid Fyers trade quantity"), side 1 or -1 ("Invalid Fyers trade side");
//   3. each order's filled_quantity (0 when absent) equals the sum of its trades ("Fyers order
//      fills and trade book differ; reconcile again");
//   4. no trade names an order the order list lacks ("Fyers trades contain orders absent from
//      order book");
//   5. the positions are an array ("Invalid Fyers positions"), and each row's dayBuyQty and
//      daySellQty, when present, equal the trades of its symbol, product and side ("Fyers
//      positions do not yet reflect trades"), a second row of one symbol and product against 0;
//   6. no trades are left over ("Fyers trade book contains fills missing from position report").
// A quantity that is not a whole number fails with "Invalid Fyers whole quantity".
//
// Thread safety: pure; takes no lock.
#pragma once

#include "broker-core/src/orders/order_cache.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace fyers_backend::state {

// Every member name the check reads of a trade, and of a position row (of reports that are to be
// read by rows).
[[nodiscard]] std::span<const std::string_view> fyers_trade_book_trade_members();
[[nodiscard]] std::span<const std::string_view> fyers_trade_book_position_members();

// `positions`: the raw netPositions value; `trade_book`: the raw tradeBook value (a missing key
// passed as null); `orders`: the cached canonical orders; `client_id`: the account's.
[[nodiscard]] std::expected<void, std::string> fyers_check_trade_book(
    const nlohmann::json& positions, const nlohmann::json& trade_book,
    std::span<const broker_core::orders::SharedJson> orders, std::string_view client_id);

}  // namespace fyers_backend::state
