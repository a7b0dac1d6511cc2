/*
 * Converts the trading records between JSON and structs, and defines how orders and positions are
 * matched. Each decoder fills a local struct through one v.record call and returns it only if the
 * whole record was read, so a caller never sees a half-filled one. The field wrappers set the
 * strictness: a missing required field is an error, while defaulted and optional ones may be
 * absent. The client request bodies also refuse unknown fields, a setting that the Kite records do
 * not ask for.
 */
#include "zerodha-backend/src/trading/records.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

namespace zerodha_backend::trading {

using foundation::json::text_or_null;

// Every key is written for every order, so a reader can rely on its presence and needs to test
// only for null. nlohmann::json sorts object keys, so the order of these assignments does not show
// in the output.
nlohmann::json kite_order_to_json(const KiteOrder& o) {
  nlohmann::json j = nlohmann::json::object();
  j["order_id"] = o.order_id;
  j["variety"] = o.variety;
  j["exchange"] = o.exchange;
  j["tradingsymbol"] = o.tradingsymbol;
  j["instrument_token"] = o.instrument_token;
  j["product"] = o.product;
  j["transaction_type"] = o.transaction_type;
  j["status"] = o.status;
  j["quantity"] = o.quantity;
  j["filled_quantity"] = o.filled_quantity;
  j["pending_quantity"] = o.pending_quantity;
  j["cancelled_quantity"] = o.cancelled_quantity;
  // JSON has no form for NaN or infinity, so such a price is stored as null here.
  j["average_price"] = foundation::json::finite_or_null(o.average_price);
  j["price"] = foundation::json::finite_or_null(o.price);
  j["trigger_price"] = foundation::json::finite_or_null(o.trigger_price);
  j["order_type"] = o.order_type;
  j["validity"] = o.validity;
  // An absent text becomes null, which keeps it distinct from an empty one.
  j["order_timestamp"] = text_or_null(o.order_timestamp);
  j["exchange_update_timestamp"] = text_or_null(o.exchange_update_timestamp);
  j["status_message"] = text_or_null(o.status_message);
  j["tag"] = text_or_null(o.tag);
  return j;
}

// The braces become a JSON object only because each entry is a pair that starts with a string; one
// entry of another shape would turn the whole value into an array.
nlohmann::json public_profile_to_json(const kite::PublicProfile& p) {
  return {{"exchanges", p.exchanges},
          {"products", p.products},
          {"user_id", p.user_id},
          {"user_name", p.user_name}};
}

// The status must match one of the three texts exactly; any other, such as COMPLETE, counts as not
// open.
bool is_open_order(const KiteOrder& order) {
  return order.status == "OPEN" || order.status == "TRIGGER PENDING" ||
         order.status == "AMO REQ RECEIVED";
}

// Must list the same fields in the same order as position_key_of_position, or an order would not
// find its position. The product is part of the key, so one symbol held under both MIS and NRML
// gives two separate keys.
PositionKey position_key_of_order(const KiteOrder& order) {
  return {order.exchange, order.tradingsymbol, order.product};
}

PositionKey position_key_of_position(const KitePosition& position) {
  return {position.exchange, position.tradingsymbol, position.product};
}

}  // namespace zerodha_backend::trading

namespace foundation::json {

using namespace zerodha_backend::trading;

// Only order_id is required, so an order that lacks other fields still decodes and does not fail
// the reply it came in.
std::expected<KiteOrder, DecodeError> Decoder<KiteOrder>::decode(const Value& v) {
  KiteOrder o;
  auto done =
      v.record({.name = "struct KiteOrder"}, required("order_id", o.order_id),
               defaulted("variety", o.variety), defaulted("exchange", o.exchange),
               defaulted("tradingsymbol", o.tradingsymbol),
               defaulted("instrument_token", o.instrument_token), defaulted("product", o.product),
               defaulted("transaction_type", o.transaction_type), defaulted("status", o.status),
               defaulted("quantity", o.quantity), defaulted("filled_quantity", o.filled_quantity),
               defaulted("pending_quantity", o.pending_quantity),
               defaulted("cancelled_quantity", o.cancelled_quantity),
               defaulted("average_price", o.average_price), defaulted("price", o.price),
               defaulted("trigger_price", o.trigger_price), defaulted("order_type", o.order_type),
               defaulted("validity", o.validity), optional("order_timestamp", o.order_timestamp),
               optional("exchange_update_timestamp", o.exchange_update_timestamp),
               optional("status_message", o.status_message), optional("tag", o.tag));
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

// The five required fields are those that identify the position and give its size. A default there
// could pass for a flat position or miss its master row; the amounts and prices after them may be
// absent.
std::expected<KitePosition, DecodeError> Decoder<KitePosition>::decode(const Value& v) {
  KitePosition p;
  auto done = v.record(
      {.name = "struct KitePosition"}, required("exchange", p.exchange),
      required("tradingsymbol", p.tradingsymbol), required("product", p.product),
      required("instrument_token", p.instrument_token), required("quantity", p.quantity),
      defaulted("overnight_quantity", p.overnight_quantity), defaulted("multiplier", p.multiplier),
      defaulted("average_price", p.average_price), defaulted("last_price", p.last_price),
      defaulted("close_price", p.close_price), defaulted("buy_quantity", p.buy_quantity),
      defaulted("sell_quantity", p.sell_quantity), defaulted("buy_value", p.buy_value),
      defaulted("sell_value", p.sell_value), defaulted("day_buy_quantity", p.day_buy_quantity),
      defaulted("day_sell_quantity", p.day_sell_quantity),
      defaulted("day_buy_value", p.day_buy_value), defaulted("day_sell_value", p.day_sell_value),
      defaulted("pnl", p.pnl), defaulted("realised", p.realised),
      defaulted("unrealised", p.unrealised));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Both lists must be present, so a reply that lacks one is an error and is not mistaken for having
// no positions.
std::expected<KitePositions, DecodeError> Decoder<KitePositions>::decode(const Value& v) {
  KitePositions p;
  auto done =
      v.record({.name = "struct KitePositions"}, required("net", p.net), required("day", p.day));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Refusing unknown fields matters most for cancel_all_orders_first: a misspelt key would otherwise
// be dropped, and the orders would be placed without the cancellation the client asked for.
std::expected<PlaceOrders, DecodeError> Decoder<PlaceOrders>::decode(const Value& v) {
  PlaceOrders p;
  auto done = v.record({.name = "struct PlaceOrders", .unknown = Unknown::Refuse},
                       required("orders", p.orders),
                       defaulted("cancel_all_orders_first", p.cancel_all_orders_first),
                       optional("client_id", p.client_id));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// As strict as PlaceOrders: an extra key fails the request even when its orders are valid.
std::expected<MarginRequest, DecodeError> Decoder<MarginRequest>::decode(const Value& v) {
  MarginRequest m;
  auto done = v.record({.name = "struct MarginRequest", .unknown = Unknown::Refuse},
                       required("orders", m.orders));
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

std::expected<ModifyOrder, DecodeError> Decoder<ModifyOrder>::decode(const Value& v) {
  // Every field is optional, yet the positional form must spell out all six.
  if (v.kind() == Value::Kind::Array && v.size() < 6) {
    // An array of two elements gives "invalid length 2, expected struct ModifyOrder with 6
    // elements". Longer arrays pass this test and are left to v.record.
    return std::unexpected(v.custom("invalid length " + std::to_string(v.size()) +
                                    ", expected struct ModifyOrder with 6 elements"));
  }
  ModifyOrder m;
  // An object with no fields decodes without error; validate_order_modification is what refuses a
  // modification that changes nothing.
  auto done = v.record({.name = "struct ModifyOrder", .unknown = Unknown::Refuse},
                       optional("quantity", m.quantity), optional("price", m.price),
                       optional("trigger_price", m.trigger_price),
                       optional("disclosed_quantity", m.disclosed_quantity),
                       optional("order_type", m.order_type), optional("validity", m.validity));
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

}  // namespace foundation::json
