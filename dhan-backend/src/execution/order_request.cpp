#include "dhan-backend/src/execution/order_request.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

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
  // The members in ascending byte order of their names: each goes in without a search.
  nlohmann::json body = nlohmann::json::object();
  foundation::json::append_member(body, "afterMarketOrder", order.variety == "amo");
  foundation::json::append_member(body, "correlationId", correlation_id);
  foundation::json::append_member(body, "dhanClientId", client_id);
  foundation::json::append_member(body, "disclosedQuantity", order.disclosed_quantity.value_or(0));
  foundation::json::append_member(body, "exchangeSegment", instrument.segment);
  foundation::json::append_member(body, "orderType", dhan_order_type(order.order_type));
  foundation::json::append_member(body, "price", foundation::json::finite_or_null(order.price));
  foundation::json::append_member(body, "productType", dhan_product_type(order.product));
  foundation::json::append_member(body, "quantity", order.quantity);
  foundation::json::append_member(body, "securityId", std::to_string(instrument.security));
  foundation::json::append_member(body, "transactionType", order.transaction_type);
  foundation::json::append_member(
      body, "triggerPrice", foundation::json::finite_or_null(order.trigger_price.value_or(0.0)));
  foundation::json::append_member(body, "validity", order.validity);
  return body;
}

}  // namespace dhan_backend::execution
