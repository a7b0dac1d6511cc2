/*
 * Turns one order slice and its catalog instrument into the body Dhan expects, first as a fixed
 * array of name and value pairs. Two forms are made from that array: a JSON object, and text
 * written straight from the pairs. Both take the members in array order without sorting them, so a
 * member that is added or renamed must keep its place by ascending name.
 */
#include "dhan-backend/src/execution/order_request.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/utf8.h"

#include <charconv>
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

DhanOrderRequestMembers dhan_order_request_members(const OrderIntent& order,
                                                   const catalog::Instrument& instrument,
                                                   std::string_view client_id,
                                                   std::string_view correlation_id) {
  // Any 64-bit integer fits in 24 characters, so the conversion's error code is not consulted. The
  // digits are not null-terminated; the returned end pointer bounds them.
  char security[24];
  const auto security_end =
      std::to_chars(security, security + sizeof security, instrument.security).ptr;
  // Each entry becomes an owning JSON value here, so the view over the local digit buffer does not
  // outlive the function.
  return {{
      {"afterMarketOrder", order.variety == "amo"},
      {"correlationId", correlation_id},
      {"dhanClientId", client_id},
      {"disclosedQuantity", order.disclosed_quantity.value_or(0)},
      {"exchangeSegment", instrument.segment},
      {"orderType", dhan_order_type(order.order_type)},
      {"price", foundation::json::finite_or_null(order.price)},
      {"productType", dhan_product_type(order.product)},
      {"quantity", order.quantity},
      {"securityId", std::string_view(security, security_end)},
      {"transactionType", order.transaction_type},
      {"triggerPrice", foundation::json::finite_or_null(order.trigger_price.value_or(0.0))},
      {"validity", order.validity},
  }};
}

nlohmann::json dhan_build_order_request(const OrderIntent& order,
                                        const catalog::Instrument& instrument,
                                        std::string_view client_id,
                                        std::string_view correlation_id) {
  // The members in ascending byte order of their names: each goes in without a search.
  nlohmann::json body = nlohmann::json::object();
  // The temporary array lives until the loop ends, so its values can be moved out.
  for (auto& [name, value] :
       dhan_order_request_members(order, instrument, client_id, correlation_id)) {
    foundation::json::append_member(body, name, std::move(value));
  }
  return body;
}

std::optional<std::string> dhan_order_request_text(const DhanOrderRequestMembers& members) {
  std::string out;
  out.reserve(384);
  // Doubles as the separator: the brace precedes the first member and a comma each later one,
  // giving {"a":1,"b":2}.
  char open = '{';
  for (const auto& [name, value] : members) {
    if (value.is_string() &&
        !foundation::text::is_valid_utf8(value.get_ref<const std::string&>())) {
      return std::nullopt;
    }
    // The names need no escaping: they go in as they are.
    out += open;
    out += '"';
    out += name;
    out += "\":";
    foundation::json::write_to(out, value);
    open = ',';
  }
  out += '}';
  return out;
}

}  // namespace dhan_backend::execution
