// revud_iri_diradad::trading::routes requests: the JSON bodies of the Kotak trading routes
// (place orders, modify, cancel, margin, position exits) and the body limit they are read under.
//
// Bodies are read by the HTTP server's JSON body reader (`foundation::net::json_body`) with the
// decoders declared here, before the handler runs: keys outside a record are skipped, a key given
// twice is refused, a record (and every item inside one) may also be written as an array of its
// values in declared order, trailing values with defaults left out. Numbers are never read from
// strings nor texts from numbers; integers refuse fractions and exponents. A missing or null
// optional field is absent; a missing defaulted field takes its default, a null one is refused
// (except `exit_position`, below). The refusals are plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded" (a server given
//       kotak_body_limit, for a body above kKotakBodyLimitBytes)
//   400 "Failed to parse the request body as JSON: " + the reader's message (malformed JSON,
//       text after the value, more array values than the record has fields)
//   422 "Failed to deserialize the JSON body into the target type: " + location and message,
//       e.g. "orders[0].quantity: invalid type: string \"75\", expected i64 at line 1 column 30"
//
// The cancel body is read by its handler from the raw body
// (`kotak_cancel_order_request_from_body`).
//
// Thread safety: plain values; the decoders are pure.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "foundation/src/json/decode.h"
#include "foundation/src/net/server.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::trading::routes {

using orders::ExchangeSegment;
using orders::OrderType;
using orders::ProductType;
using orders::TransactionType;

// The front door's own cap on order bodies; a server that serves these routes itself refuses
// larger bodies with kotak_body_limit's 413 before reading them.
inline constexpr std::size_t kKotakBodyLimitBytes = 2 * 1024 * 1024;
[[nodiscard]] foundation::net::BodyLimit kotak_body_limit();

// "DAY": the validity of an order body that names none (broker core's, as every back end's).
using broker_core::orders::default_validity;

// One order leg of POST /api/trading/orders.
struct PlaceOrderRouteRequest {
  std::string instrument_token;
  ExchangeSegment exchange_segment{};
  ProductType product_type{};
  OrderType order_type{};
  std::int64_t quantity = 0;  // any sign; the route judges it
  double price = 0.0;
  std::optional<std::int64_t> disclosed_quantity;
  std::optional<double> trigger_price;
  TransactionType transaction_type{};
  std::string validity = default_validity();
  std::optional<double> market_protection_pct;
  std::optional<std::map<std::string, std::int64_t>> freeze_limits;
  // Missing or null: false. The front door writes null into every leg that does not name it.
  bool exit_position = false;
  friend bool operator==(const PlaceOrderRouteRequest&, const PlaceOrderRouteRequest&) = default;
};

struct PlaceOrdersBody {
  std::vector<PlaceOrderRouteRequest> orders;  // required; an empty list reads
  bool cancel_all_orders_first = false;
  std::optional<std::string> client_id;
  friend bool operator==(const PlaceOrdersBody&, const PlaceOrdersBody&) = default;
};

// POST /api/trading/orders/:id/modify; the order id comes from the path.
struct ModifyOrderRouteRequest {
  std::int64_t quantity = 0;
  OrderType order_type{};
  std::string after_market = "NO";
  double price = 0.0;
  std::optional<std::int64_t> disclosed_quantity;
  std::optional<double> trigger_price;
  std::string validity = default_validity();
  friend bool operator==(const ModifyOrderRouteRequest&, const ModifyOrderRouteRequest&) = default;
};

// POST /api/trading/orders/:id/cancel; both texts default to the empty text, null is refused.
struct CancelOrderRouteRequest {
  std::string after_market;
  std::string trading_symbol;
  friend bool operator==(const CancelOrderRouteRequest&, const CancelOrderRouteRequest&) = default;
};

// POST /api/trading/margin: one leg.
struct MarginRouteRequest {
  std::string instrument_token;
  ExchangeSegment exchange_segment{};
  ProductType product_type{};
  OrderType order_type{};
  std::int64_t quantity = 0;
  double price = 0.0;
  TransactionType transaction_type{};
  friend bool operator==(const MarginRouteRequest&, const MarginRouteRequest&) = default;
};

struct ExitPositionItem {
  std::string instrument_token;
  ExchangeSegment exchange_segment{};
  ProductType product_type{};
  std::int64_t net_quantity = 0;  // signed; its sign gives the exit side
  friend bool operator==(const ExitPositionItem&, const ExitPositionItem&) = default;
};

// POST /api/trading/positions/exit; no "positions" reads as none.
struct ExitPositionRequest {
  std::vector<ExitPositionItem> positions;
  friend bool operator==(const ExitPositionRequest&, const ExitPositionRequest&) = default;
};

// The cancel body as its handler receives it: the empty body gives both defaults; anything else
// must be exactly one JSON value of the record, blanks around it allowed. Errors: the reader's
// DecodeError (text after the value, malformed JSON, a field that does not fit).
[[nodiscard]] std::expected<CancelOrderRouteRequest, foundation::json::DecodeError>
kotak_cancel_order_request_from_body(std::string_view body);

}  // namespace revud_iri_diradad::trading::routes

template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::PlaceOrderRouteRequest> {
  static std::expected<revud_iri_diradad::trading::routes::PlaceOrderRouteRequest, DecodeError>
  decode(const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::PlaceOrdersBody> {
  static std::expected<revud_iri_diradad::trading::routes::PlaceOrdersBody, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::ModifyOrderRouteRequest> {
  static std::expected<revud_iri_diradad::trading::routes::ModifyOrderRouteRequest, DecodeError>
  decode(const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::CancelOrderRouteRequest> {
  static std::expected<revud_iri_diradad::trading::routes::CancelOrderRouteRequest, DecodeError>
  decode(const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::MarginRouteRequest> {
  static std::expected<revud_iri_diradad::trading::routes::MarginRouteRequest, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::ExitPositionItem> {
  static std::expected<revud_iri_diradad::trading::routes::ExitPositionItem, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::routes::ExitPositionRequest> {
  static std::expected<revud_iri_diradad::trading::routes::ExitPositionRequest, DecodeError> decode(
      const Value& v);
};
