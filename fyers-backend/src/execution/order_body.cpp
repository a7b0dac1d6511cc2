#include "fyers-backend/src/execution/order_body.h"

#include "foundation/src/json/json.h"

#include <cstdint>
#include <string>

namespace fyers_backend::execution {

namespace {

std::int64_t order_type_code(std::string_view order_type) {
  if (order_type == "LIMIT") return 1;
  if (order_type == "MARKET") return 2;
  if (order_type == "SL-M") return 3;
  if (order_type == "SL") return 4;
  return 0;
}

std::string product_type(std::string_view product) {
  if (product == "MIS") return "INTRADAY";
  if (product == "NRML") return "MARGIN";
  return std::string(product);
}

}  // namespace

nlohmann::json fyers_order_body(const ValidatedOrder& order, const market::Instrument& instrument,
                                std::string_view order_tag) {
  nlohmann::json body = nlohmann::json::object();
  body["symbol"] = instrument.symbol;
  body["qty"] = order.quantity;
  body["type"] = order_type_code(order.order_type);
  body["side"] = order.transaction_type == "BUY" ? std::int64_t{1} : std::int64_t{-1};
  body["productType"] = product_type(order.product);
  body["limitPrice"] = foundation::json::finite_or_null(order.price);
  body["stopPrice"] = foundation::json::finite_or_null(order.trigger_price.value_or(0.0));
  body["validity"] = order.validity;
  body["disclosedQty"] = order.disclosed_quantity.value_or(0);
  body["offlineOrder"] = order.variety == "amo";
  body["stopLoss"] = std::int64_t{0};
  body["takeProfit"] = std::int64_t{0};
  body["orderTag"] = std::string(order_tag);
  return body;
}

nlohmann::json fyers_batch_outcome_json(const broker_core::orders::BatchOutcome& outcome) {
  return broker_core::orders::batch_outcome_sorted_json(outcome);
}

}  // namespace fyers_backend::execution
