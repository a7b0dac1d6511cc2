#include "broker-core/src/orders/intent_reader.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace foundation::json {

using broker_core::orders::OrderIntent;

std::expected<OrderIntent, DecodeError> Decoder<OrderIntent>::decode(const Value& v) {
  OrderIntent o;
  auto done = v.record(
      {.name = "struct OrderIntent", .unknown = Unknown::Refuse},
      required("instrument_token", o.instrument_token), required("exchange", o.exchange),
      required("product", o.product), required("transaction_type", o.transaction_type),
      required("order_type", o.order_type), required("quantity", o.quantity),
      defaulted("price", o.price), optional("trigger_price", o.trigger_price),
      optional("disclosed_quantity", o.disclosed_quantity), defaulted("validity", o.validity),
      defaulted("variety", o.variety), optional("market_protection_pct", o.market_protection_pct),
      optional("freeze_limits", o.freeze_limits), defaulted("exit_position", o.exit_position));
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

}  // namespace foundation::json

namespace broker_core::orders {

std::expected<OrderIntent, foundation::json::DecodeError> read_order_intent(
    const nlohmann::json& value) {
  return foundation::json::decode_json<OrderIntent>(value);
}

}  // namespace broker_core::orders
