// broker_core::orders modification: what every back end's modification of a working order
// builds before it validates the change like a new order: the whole leg, rebuilt from the
// broker's current view of the order with the caller's changes laid over, the instrument token
// the order names, and whether the leg closes a committed position (its exit flag).
//
// The instrument, exchange, product and side always come from the order: a caller can change
// only the quantity, the prices, the order type, the validity and the disclosed quantity.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace broker_core::orders {

// The order's `instrument_token` when it is a JSON integer from 0 to 4,294,967,295 (a float, a
// text or a larger number is none).
[[nodiscard]] std::optional<std::uint32_t> order_instrument_token(const nlohmann::json& order);

// The leg of a modification: `instrument_token` and `exchange` as given (the catalog's), then
// `order_type`, `price`, `product`, `quantity`, `transaction_type`, `trigger_price` and
// `validity` copied from `order` (null where it lacks one), then, when `changes` is an object,
// each of its `disclosed_quantity`, `order_type`, `price`, `quantity`, `trigger_price` and
// `validity` in its place, whatever its JSON type. Other members of `changes` are ignored.
[[nodiscard]] nlohmann::json modification_leg(const nlohmann::json& order,
                                              std::uint32_t instrument_token,
                                              std::string_view exchange,
                                              const nlohmann::json& changes);

// True when one of the position `rows` has `instrument_token` as its `exchange_instrument_id` (a
// non-negative JSON integer), `product` as its `product_type`, and a `net_qty` (a JSON number or
// a decimal text; one that does not read counts as 0) that `side` opposes: above 0 for "SELL",
// below 0 for "BUY".
[[nodiscard]] bool leg_closes_position(std::span<const nlohmann::json> rows,
                                       std::uint32_t instrument_token, std::string_view product,
                                       std::string_view side);

}  // namespace broker_core::orders
