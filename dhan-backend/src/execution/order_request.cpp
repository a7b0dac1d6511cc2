#include "dhan-backend/src/execution/order_request.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/json/text_writer.h"
#include "foundation/src/text/utf8.h"

#include <charconv>
#include <initializer_list>
#include <string>

namespace dhan_backend::execution {

namespace {

std::string_view dhan_product_type(std::string_view product) {
  if (product == "NRML") return "MARGIN";
  if (product == "MIS") return "INTRADAY";
  return product;
}

std::string_view dhan_order_type(std::string_view order_type) {
  if (order_type == "SL-M") return "STOP_LOSS_MARKET";
  if (order_type == "SL") return "STOP_LOSS";
  return order_type;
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

std::optional<std::string> dhan_order_request_text(const OrderIntent& order,
                                                   const catalog::Instrument& instrument,
                                                   std::string_view client_id,
                                                   std::string_view correlation_id) {
  for (std::string_view text :
       {correlation_id, client_id, std::string_view(instrument.segment),
        std::string_view(order.order_type), std::string_view(order.product),
        std::string_view(order.transaction_type), std::string_view(order.validity)}) {
    if (!foundation::text::is_valid_utf8(text)) return std::nullopt;
  }
  std::string out;
  out.reserve(320 + correlation_id.size() + client_id.size());
  const auto text = [&out](std::string_view value) {
    foundation::json::TextWriter(out).string(value);
  };
  const auto whole = [&out](auto value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  // The members in the order dhan_build_order_request's object keeps them; the names need no
  // escaping and go in as they are.
  out += order.variety == "amo" ? R"({"afterMarketOrder":true,"correlationId":)"
                                : R"({"afterMarketOrder":false,"correlationId":)";
  text(correlation_id);
  out += R"(,"dhanClientId":)";
  text(client_id);
  out += R"(,"disclosedQuantity":)";
  whole(order.disclosed_quantity.value_or(0));
  out += R"(,"exchangeSegment":)";
  text(instrument.segment);
  out += R"(,"orderType":)";
  text(dhan_order_type(order.order_type));
  out += R"(,"price":)";
  foundation::json::write_float_to(out, order.price);
  out += R"(,"productType":)";
  text(dhan_product_type(order.product));
  out += R"(,"quantity":)";
  whole(order.quantity);
  out += R"(,"securityId":")";
  whole(instrument.security);
  out += R"(","transactionType":)";
  text(order.transaction_type);
  out += R"(,"triggerPrice":)";
  foundation::json::write_float_to(out, order.trigger_price.value_or(0.0));
  out += R"(,"validity":)";
  text(order.validity);
  out += '}';
  return out;
}

}  // namespace dhan_backend::execution
