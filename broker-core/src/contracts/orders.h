// broker_core::contracts orders: Kotak order reports (nOrdNo, ordSt, trdSym, exSeg, ...) converted
// into the common Kite-style order record of 20 members: order_id, variety, instrument_token,
// tradingsymbol, exchange, product, transaction_type, status, quantity, filled_quantity,
// pending_quantity, cancelled_quantity, average_price, price, trigger_price, order_type, validity,
// order_timestamp, status_message, instrument.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace broker_core::contracts {

// A complete report (order book or history row) as the common record, or null when the report is
// not an object or has no usable order id (nOrdNo a non-empty string or a non-negative integer).
[[nodiscard]] nlohmann::json normalize_kotak_order(const nlohmann::json& report);

// A partial report from the order-update feed: the same record, keeping only the members whose
// source key the update carries with a non-null value (order_id and variety are always kept), so
// that it can be merged into the order already held. Null when normalize_kotak_order gives null.
[[nodiscard]] nlohmann::json normalize_kotak_order_update(const nlohmann::json& update);

// An order id as broker records carry it: a non-empty string as it stands, or a non-negative
// integer as its decimal text (12345 gives "12345"); nothing for any other value, a negative or
// fractional number, or a null pointer (a missing member).
[[nodiscard]] std::optional<std::string> order_id_text(const nlohmann::json* value);

// The broker's numeric text as a double: decimal or exponent forms, inf/infinity/nan in any
// letter case, an optional sign; no surrounding spaces. Out-of-range magnitudes give +-inf or +-0.
[[nodiscard]] std::optional<double> parse_float_text(std::string_view text);

// Truncation toward zero, saturating at the 64-bit limits; NaN gives 0.
[[nodiscard]] std::int64_t saturating_trunc(double value);

}  // namespace broker_core::contracts
