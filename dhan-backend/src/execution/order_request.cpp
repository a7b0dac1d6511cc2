#include "dhan-backend/src/execution/order_request.h"

#include "foundation/src/json/json.h"

#include <string>

namespace dhan_backend::execution {

namespace {

std::string dhan_product_type(std::string_view product) {
  if (product == "NRML") return "MARGIN";
  if (product == "MIS") return "INTRADAY";
  return std::string(product);
}

std::string dhan_order_type(std::string_view order_type) {
  if (order_type == "SL-M") return "STOP_LOSS_MARKET";
  if (order_type == "SL") return "STOP_LOSS";
  return std::string(order_type);
}

}  // namespace

nlohmann::json dhan_build_order_request(const OrderIntent& order,
                                        const catalog::Instrument& instrument,
                                        std::string_view client_id,
                                        std::string_view correlation_id) {
  nlohmann::json body = nlohmann::json::object();
  body["afterMarketOrder"] = order.variety == "amo";
  body["correlationId"] = correlation_id;
  body["dhanClientId"] = client_id;
  body["disclosedQuantity"] = order.disclosed_quantity.value_or(0);
  body["exchangeSegment"] = instrument.segment;
  body["orderType"] = dhan_order_type(order.order_type);
  body["price"] = foundation::json::finite_or_null(order.price);
  body["productType"] = dhan_product_type(order.product);
  body["quantity"] = order.quantity;
  body["securityId"] = std::to_string(instrument.security);
  body["transactionType"] = order.transaction_type;
  body["triggerPrice"] = foundation::json::finite_or_null(order.trigger_price.value_or(0.0));
  body["validity"] = order.validity;
  return body;
}

}  // namespace dhan_backend::execution
