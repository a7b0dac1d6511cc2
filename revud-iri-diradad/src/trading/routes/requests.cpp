/*
 * Turns the JSON bodies of the trading routes into plain request structs. Each decoder starts from
 * a default-constructed record, lets the record reader write the fields straight into its members,
 * and hands back either the filled record or the reader's error, never a half-filled one. The
 * lists of legs and exit items are read through the decoders of their element types. Only shape
 * and types are settled here; whether a quantity or price makes sense is left to the routes.
 */
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include "foundation/src/json/decode.h"

#include <utility>

namespace revud_iri_diradad::trading::routes {

namespace fjson = foundation::json;

foundation::net::BodyLimit kotak_body_limit() {
  // The 413 answer is built along with the limit, which works out at 2 * 1024 * 1024 = 2097152
  // bytes.
  return foundation::net::BodyLimit(
      kKotakBodyLimitBytes, foundation::net::Response::text(
                                413, "Failed to buffer the request body: length limit exceeded"));
}

std::expected<CancelOrderRouteRequest, fjson::DecodeError> kotak_cancel_order_request_from_body(
    std::string_view body) {
  // Empty text is not a JSON value, so without this shortcut a cancel sent with no body would be
  // refused. A body of blanks alone is not empty and still goes to the decoder.
  if (body.empty()) return CancelOrderRouteRequest{};
  return fjson::decode<CancelOrderRouteRequest>(body);
}

namespace {

// A null flag reads as false like a missing one: the front door writes "exit_position": null
// into every leg that does not name it.
std::expected<bool, fjson::DecodeError> decode_exit_position(const fjson::Value& v) {
  // Null must be caught before the boolean read, which would refuse it.
  if (v.is_null()) return false;
  return v.as<bool>();
}

}  // namespace

}  // namespace revud_iri_diradad::trading::routes

namespace foundation::json {

namespace trading_routes = revud_iri_diradad::trading::routes;

std::expected<trading_routes::PlaceOrderRouteRequest, DecodeError>
Decoder<trading_routes::PlaceOrderRouteRequest>::decode(const Value& v) {
  trading_routes::PlaceOrderRouteRequest r;
  // The order of the fields is part of the accepted format, because a leg may also be written as
  // an array. The required transaction_type is ninth, so an array leg needs at least nine values,
  // even though price, sixth, has a default.
  auto done = v.record(
      {.name = "struct PlaceOrderRouteRequest"}, required("instrument_token", r.instrument_token),
      required("exchange_segment", r.exchange_segment), required("product_type", r.product_type),
      required("order_type", r.order_type), required("quantity", r.quantity),
      defaulted("price", r.price), optional("disclosed_quantity", r.disclosed_quantity),
      optional("trigger_price", r.trigger_price), required("transaction_type", r.transaction_type),
      defaulted("validity", r.validity), optional("market_protection_pct", r.market_protection_pct),
      optional("freeze_limits", r.freeze_limits),
      defaulted("exit_position", r.exit_position, &trading_routes::decode_exit_position));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::PlaceOrdersBody, DecodeError>
Decoder<trading_routes::PlaceOrdersBody>::decode(const Value& v) {
  trading_routes::PlaceOrdersBody r;
  // A missing list fails here, while an empty one decodes and is answered by the handler.
  auto done = v.record({.name = "struct PlaceOrdersBody"}, required("orders", r.orders),
                       defaulted("cancel_all_orders_first", r.cancel_all_orders_first),
                       optional("client_id", r.client_id));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::ModifyOrderRouteRequest, DecodeError>
Decoder<trading_routes::ModifyOrderRouteRequest>::decode(const Value& v) {
  trading_routes::ModifyOrderRouteRequest r;
  // Defaults come from the struct's member initialisers: a body with just quantity and order_type
  // gives after_market "NO", price 0.0 and validity "DAY".
  auto done =
      v.record({.name = "struct ModifyOrderRouteRequest"}, required("quantity", r.quantity),
               required("order_type", r.order_type), defaulted("after_market", r.after_market),
               defaulted("price", r.price), optional("disclosed_quantity", r.disclosed_quantity),
               optional("trigger_price", r.trigger_price), defaulted("validity", r.validity));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::CancelOrderRouteRequest, DecodeError>
Decoder<trading_routes::CancelOrderRouteRequest>::decode(const Value& v) {
  trading_routes::CancelOrderRouteRequest r;
  // With both fields defaulted, an empty object decodes to the same record as an empty body.
  auto done = v.record({.name = "struct CancelOrderRouteRequest"},
                       defaulted("after_market", r.after_market),
                       defaulted("trading_symbol", r.trading_symbol));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::MarginRouteRequest, DecodeError>
Decoder<trading_routes::MarginRouteRequest>::decode(const Value& v) {
  trading_routes::MarginRouteRequest r;
  // A place-order leg written as an object also decodes here, its extra keys being skipped;
  // written as an array it does not line up, since transaction_type is seventh here.
  auto done = v.record(
      {.name = "struct MarginRouteRequest"}, required("instrument_token", r.instrument_token),
      required("exchange_segment", r.exchange_segment), required("product_type", r.product_type),
      required("order_type", r.order_type), required("quantity", r.quantity),
      defaulted("price", r.price), required("transaction_type", r.transaction_type));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::ExitPositionItem, DecodeError>
Decoder<trading_routes::ExitPositionItem>::decode(const Value& v) {
  trading_routes::ExitPositionItem r;
  // No field has a default, so an item lacking its net quantity is refused rather than read as
  // zero.
  auto done = v.record(
      {.name = "struct ExitPositionItem"}, required("instrument_token", r.instrument_token),
      required("exchange_segment", r.exchange_segment), required("product_type", r.product_type),
      required("net_quantity", r.net_quantity));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<trading_routes::ExitPositionRequest, DecodeError>
Decoder<trading_routes::ExitPositionRequest>::decode(const Value& v) {
  trading_routes::ExitPositionRequest r;
  auto done = v.record({.name = "struct ExitPositionRequest"}, defaulted("positions", r.positions));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

}  // namespace foundation::json
