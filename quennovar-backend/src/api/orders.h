// quennovar_backend::api orders: the checks every broker shares on order bodies, and the
// rewrite of order legs into the Kotak back end's field names and codes.
//
// Clients write orders in one Kite-style vocabulary. Before an order body reaches the back end,
// the request pipeline hands it here: every leg is checked for the instrument token, quantity,
// side, product and validity, and for the Kotak back end the legs are rebuilt in its fields.
// Everything works on the parsed body in place and either succeeds or yields one error text
// (answered 400 by the pipeline).
//
// Thread safety: pure functions.
#pragma once

#include "quennovar-backend/src/adapters/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quennovar_backend::api {

inline constexpr std::size_t kMaxOrdersPerBatch = 1000;

// Checks (and for Kotak rewrites) the body of POST `path`:
//   /api/trading/orders   every broker: `orders` must be an array of 1 to 1000 legs, each
//                         passing validate_order (Kotak: each then replaced by to_kotak_order);
//                         other members stay.
//   /api/trading/margin   Kotak only: exactly one leg, validated; the body becomes that leg
//                         converted. Others: unchanged.
//   .../modify            Kotak only: `order_type` must be a text and is replaced by its code.
// Errors: "An orders array is required", "An order batch must contain 1–1000 orders", "Kotak
// margin estimates require one instrument at a time", "An order type is required", and the
// texts of validate_order, to_kotak_order and map_order_type. After an error the body may be
// partly rewritten; the caller discards it.
[[nodiscard]] std::expected<void, std::string> normalize_orders(adapters::BrokerKind kind,
                                                                std::string_view path,
                                                                nlohmann::ordered_json& body);

// One leg, checked in this order. Errors: "A valid instrument token and positive whole quantity
// are required" (token not an unsigned integer 1..4294967295, or quantity not an integer
// 1..2^63-1, or the leg not an object), "Order side must be BUY or SELL", "Unsupported
// product" (not MIS, CNC or NRML), "Unsupported order validity" (a text other than DAY or IOC).
[[nodiscard]] std::expected<void, std::string> validate_order(const nlohmann::ordered_json& leg);

// A validated leg as the Kotak back end reads it: the thirteen members instrument_token (decimal
// text), exchange_segment, product_type, transaction_type (B or S), order_type (Kotak code),
// quantity, price (float, 0.0 when missing), trigger_price, disclosed_quantity, validity (DAY
// when not a text), freeze_limits, market_protection_pct and exit_position (null when missing).
// Errors: "Unsupported exchange", "Invalid token", "An order type is required", "Unsupported
// order type".
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> to_kotak_order(
    const nlohmann::ordered_json& leg);

// MARKET -> MKT, LIMIT -> L, SL -> SL, SL-M -> SL-M. Error: "Unsupported order type".
[[nodiscard]] std::expected<std::string, std::string> map_order_type(std::string_view order_type);

}  // namespace quennovar_backend::api
