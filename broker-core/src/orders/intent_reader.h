// broker_core::orders intent reader: the one reader of an order leg, `OrderIntent`, for every
// back end whose legs follow the local API's rules.
//
// A leg is a JSON object read by key or a JSON array read by position, in the field order of
// `OrderIntent`. The first six fields are required; the rest default (price 0.0, validity
// `default_validity()`, variety `default_variety()`, exit_position false, the four optional
// fields none). Refused: a key that is not a field name (exact, case-sensitive), a key given
// twice, an array of fewer than 6 or more than 14 values, any other JSON type, a value of another
// JSON type than its field's. Integer fields take JSON integers only (50.0 and 5e1 are floats
// and refused): `instrument_token` from 0 to 4,294,967,295, `quantity`, `disclosed_quantity` and
// the values of `freeze_limits` in the signed 64-bit range. The floating fields take any JSON
// number, the text fields JSON strings kept exactly as given, `exit_position` true or false.
// JSON null means none for `trigger_price`, `disclosed_quantity`, `market_protection_pct` and
// `freeze_limits` and is refused everywhere else, the defaulted fields included.
//
// No order rule is applied here (a negative quantity or an unfamiliar product reads);
// `validate_order_intent` judges the values afterwards.
//
// Thread safety: pure.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "foundation/src/json/decode.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>

// Decodes a leg inside a larger typed body (the path of a refusal names the leg's place).
template <>
struct foundation::json::Decoder<broker_core::orders::OrderIntent> {
  static std::expected<broker_core::orders::OrderIntent, DecodeError> decode(const Value& v);
};

namespace broker_core::orders {

// A leg already parsed; the error says which field failed and how (for diagnostics: callers
// answer their own fixed text).
[[nodiscard]] std::expected<OrderIntent, foundation::json::DecodeError> read_order_intent(
    const nlohmann::json& value);

}  // namespace broker_core::orders
