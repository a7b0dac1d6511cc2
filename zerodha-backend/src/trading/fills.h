// zerodha_backend::trading fills: the position arithmetic of the Zerodha back end and the check
// that decides whether a Kite positions reply agrees with Kite's order book.
//
// Between two synchronisations the back end moves its position book itself: an order update
// carries the order's cumulative `filled_quantity` and `average_price`, and the part of that
// fill not yet counted (the order's baseline) becomes a change of the matching position, with a
// weighted average entry price, booked (`realised`) and open (`unrealised`) profit, and
// cumulative and day quantities and values (values include the contract multiplier; a fill
// record's `fill_value` does not). A synchronisation builds the same state afresh from Kite's
// positions and orders; ticks mark positions to the market.
//
// Every failure is `Sync` with a text that names the problem, and a failing operation changes
// nothing. Quantity additions are overflow-checked.
//
// Thread safety: pure functions over the caller's values; the book functions run under the
// trading-state lock held by their callers.
#pragma once

#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace zerodha_backend::trading {

using error::ApiError;

// The fill record of an order. Errors: Sync "Invalid cumulative order fill" (an empty
// `order_id`, `exchange`, `tradingsymbol` or `product`, a side other than exactly "BUY"/"SELL", a
// negative fill, a negative or non-finite average, or a fill with an average of 0), Sync
// "Cumulative fill value overflow".
[[nodiscard]] std::expected<OrderFill, ApiError> order_fill_record(const KiteOrder& order);

// What applying one order's fill did.
struct FillApplied {
  enum class Outcome { Unchanged, Stale, Changed };
  Outcome outcome = Outcome::Unchanged;
  std::optional<KitePosition> position;  // the changed position (Changed only)
};

// Counts the part of the order's cumulative fill beyond its baseline into the book. Stale: the
// fill is below the baseline (nothing changes). Unchanged: the same fill (the baseline takes the
// new record; the book is not touched). Changed: the position moved. Errors (nothing changes):
// those of order_fill_record; "Order identity changed; refresh positions manually"; "Cumulative
// fill value changed without a quantity change; refresh positions manually" (more than 0.01);
// "Invalid incremental fill value; refresh positions manually"; "New currency/commodity position
// requires a broker snapshot to establish its multiplier" (a first fill outside NSE, NFO, BSE
// and BFO); "Missing position cost basis; refresh positions manually"; "Position quantity
// overflow", "Buy quantity overflow", "Sell quantity overflow", "Day quantity overflow",
// "Position value overflow".
[[nodiscard]] std::expected<FillApplied, ApiError> apply_order_fill(PositionBook& book,
                                                                    FillBaselines& baselines,
                                                                    const KiteOrder& order);

struct PositionLedger {
  PositionBook positions;
  FillBaselines fill_baselines;
};

// A fresh book from Kite's net positions (taken unchanged) and baselines from Kite's orders
// (every status). Errors: "Invalid broker position baseline" (a multiplier that is not finite
// and above 0, or a non-finite average or value), "Duplicate position baseline", "Duplicate
// order baseline", and those of order_fill_record.
[[nodiscard]] std::expected<PositionLedger, ApiError> build_position_ledger(
    const std::vector<KitePosition>& positions, const std::vector<KiteOrder>& orders);

// Marks every position of the token (one per product) to `price`, moving `unrealised` and `pnl`
// by the change since the previous mark. A NaN, infinite or negative price, or a change that is
// not finite, leaves a position as it is. Never fails; publishes nothing.
void mark_positions_to_market(PositionBook& book, std::uint32_t token, double price);

// The tokens of the positions whose net quantity is not zero, in book order.
[[nodiscard]] std::vector<std::uint32_t> open_position_tokens(const PositionBook& book);

// Order id -> fill record of every order, in list order. Errors: those of order_fill_record;
// Sync "Duplicate broker orders" when an id repeats.
[[nodiscard]] std::expected<FillBaselines, ApiError> index_orders_by_id(
    const std::vector<KiteOrder>& orders);

// Whether Kite's net positions are explained by the fills of Kite's orders: per position,
// overnight + day bought - day sold = net, the summed fills equal the day quantities, a finite
// positive multiplier, finite day values within max(0.05, traded quantity x multiplier x 0.011)
// of the summed fill values x multiplier; and no fills left over for an instrument without a
// position. False is not an error. Errors: those of order_fill_record; Sync "Fill quantity
// overflow".
[[nodiscard]] std::expected<bool, ApiError> positions_match_fills(
    const std::vector<KiteOrder>& orders, const std::vector<KitePosition>& positions);

}  // namespace zerodha_backend::trading
