/*
 * Translates a validated leg and its instrument into the JSON order Fyers expects, and passes
 * batch outcomes on to broker core's sorted form. The body starts as a copy of a fixed shape whose
 * members are then filled in one by one.
 */
#include "fyers-backend/src/execution/order_body.h"

#include "foundation/src/json/fixed_members.h"
#include "foundation/src/json/json.h"

#include <cassert>
#include <cstdint>
#include <string>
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
  // Built once, on the first call, and copied for each order. The `put` calls below follow the
  // same key order as this list, so a new key belongs at the same place in both.
  static const nlohmann::json shape = foundation::json::fixed_members_shape(
      {"disclosedQty", "limitPrice", "offlineOrder", "orderTag", "productType", "qty", "side",
       "stopLoss", "stopPrice", "symbol", "takeProfit", "type", "validity"});
  nlohmann::json body = shape;
  foundation::json::FixedMembers members(body);
  members.put("disclosedQty", order.disclosed_quantity.value_or(0));
  members.put("limitPrice", foundation::json::finite_or_null(order.price));
  members.put("offlineOrder", order.variety == "amo");
  members.put("orderTag", order_tag);
  members.put("productType", product_type(order.product));
  members.put("qty", order.quantity);
  members.put("side", order.transaction_type == "BUY" ? std::int64_t{1} : std::int64_t{-1});
  members.put("stopLoss", std::int64_t{0});
  members.put("stopPrice", foundation::json::finite_or_null(order.trigger_price.value_or(0.0)));
  members.put("symbol", instrument.symbol);
  members.put("takeProfit", std::int64_t{0});
  // A protected MARKET leg arrives as LIMIT and gets 1, a protected SL-M arrives as SL and gets 4,
  // so the code matches the limit price set with it.
  members.put("type", order_type_code(order.order_type));
  members.put("validity", order.validity);
  assert(members.done());
  return body;
}

nlohmann::json fyers_batch_outcome_json(const broker_core::orders::BatchOutcome& outcome) {
  return broker_core::orders::batch_outcome_sorted_json(outcome);
}

}  // namespace fyers_backend::execution
