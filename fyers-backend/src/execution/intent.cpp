/*
 * Delegates reading one JSON order leg to broker core, then moves the intent out or flattens the
 * typed error into plain text.
 */
#include "fyers-backend/src/execution/intent.h"

#include "broker-core/src/orders/intent_reader.h"

#include <nlohmann/json.hpp>

namespace fyers_backend::execution {

std::expected<OrderIntent, std::string> fyers_read_order_intent(const nlohmann::json& value) {
  auto intent = broker_core::orders::read_order_intent(value);
  if (!intent) return std::unexpected(intent.error().text());
  return std::move(*intent);
}

}  // namespace fyers_backend::execution
