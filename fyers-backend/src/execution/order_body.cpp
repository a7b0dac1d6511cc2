#include "fyers-backend/src/execution/order_body.h"

#include "foundation/src/json/json.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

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
  // Put in the members' byte order, each at the end: no search for its place.
  auto& members = body.get_ref<nlohmann::json::object_t&>();
  auto put = [&members](std::string_view key, auto&& value) {
    members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::forward<decltype(value)>(value)));
  };
  put("disclosedQty", order.disclosed_quantity.value_or(0));
  put("limitPrice", foundation::json::finite_or_null(order.price));
  put("offlineOrder", order.variety == "amo");
  put("orderTag", order_tag);
  put("productType", product_type(order.product));
  put("qty", order.quantity);
  put("side", order.transaction_type == "BUY" ? std::int64_t{1} : std::int64_t{-1});
  put("stopLoss", std::int64_t{0});
  put("stopPrice", foundation::json::finite_or_null(order.trigger_price.value_or(0.0)));
  put("symbol", instrument.symbol);
  put("takeProfit", std::int64_t{0});
  put("type", order_type_code(order.order_type));
  put("validity", order.validity);
  return body;
}

nlohmann::json fyers_batch_outcome_json(const broker_core::orders::BatchOutcome& outcome) {
  return broker_core::orders::batch_outcome_sorted_json(outcome);
}

}  // namespace fyers_backend::execution
