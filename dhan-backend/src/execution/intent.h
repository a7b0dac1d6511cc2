// dhan_backend::execution intent: one order leg of a local API request read into broker core's
// `OrderIntent`, strictly.
//
// A leg is a JSON object read by key or a JSON array read by position, in the field order of
// `OrderIntent`: instrument_token, exchange, product, transaction_type, order_type, quantity,
// price, trigger_price, disclosed_quantity, validity, variety, market_protection_pct,
// freeze_limits, exit_position. The first six are required; the rest default (price 0.0,
// validity "DAY", variety "regular", exit_position false, the four optional fields none).
//
// Refused: any other JSON type; in an object, a key that is not a field name and a key given
// twice; an array of fewer than 6 or more than 14 values; a value of another JSON type than its
// field's. Integer fields take JSON integers only (75.0 is refused): `instrument_token` from 0 to
// 4,294,967,295, `quantity`, `disclosed_quantity` and the values of `freeze_limits` from 0 up to
// the largest signed 64-bit integer. The floating fields take any JSON number, the text fields
// JSON strings, `exit_position` true or false, `freeze_limits` an object. JSON null means none
// for `trigger_price`, `disclosed_quantity`, `market_protection_pct` and `freeze_limits` and is
// refused everywhere else.
//
// No order rule is applied here (a zero quantity or an unfamiliar product reads); the batch holds
// the leg to broker core's `validate_order_intent` afterwards. The error texts say which field
// failed and how; the batch answers every one of them as "Invalid canonical Dhan order".
//
// Thread safety: pure functions.
#pragma once

#include "broker-core/src/orders/intent.h"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dhan_backend::execution {

using broker_core::orders::OrderIntent;

// A leg of a request body as the house reader gives it (which already refuses a repeated key).
[[nodiscard]] std::expected<OrderIntent, std::string> dhan_order_intent_from_json(
    const nlohmann::json& value);

// The same rules over a document read keeping repeated members (RepeatedMembers::Keep), where a
// key given twice, in the leg or in its `freeze_limits`, is refused here.
[[nodiscard]] std::expected<OrderIntent, std::string> dhan_order_intent_from_json(
    const nlohmann::ordered_json& value);

}  // namespace dhan_backend::execution
