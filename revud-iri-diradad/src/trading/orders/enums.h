// revud_iri_diradad::trading::orders enums: the order types, products, sides and exchange
// segments of the Kotak trading module.
//
// Each value has exactly one text, the same in the local route bodies and in the payloads sent
// to Kotak, compared case-sensitively: "MKT", "L", "SL", "SL-M"; "CNC", "MIS", "NRML"; "B", "S";
// "nse_cm", "bse_cm", "nse_fo", "bse_fo", "mcx_fo". Other spellings ("mkt", "LIMIT", "BUY",
// "NSE_FO") are no values: the JSON decoders refuse them with
//   unknown variant `LIMIT`, expected one of `MKT`, `L`, `SL`, `SL-M`
//   unknown variant `BUY`, expected `B` or `S`
// and a value that is not a JSON string as "invalid type: ..., expected a string".
//
// Thread safety: plain values and pure functions.
#pragma once

#include "foundation/src/json/decode.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace revud_iri_diradad::trading::orders {

enum class OrderType : std::uint8_t { Market, Limit, StopLoss, StopLossMarket };
enum class ProductType : std::uint8_t { Cnc, Mis, Nrml };
enum class TransactionType : std::uint8_t { Buy, Sell };
enum class ExchangeSegment : std::uint8_t { NseCm, BseCm, NseFo, BseFo, McxFo };

// The value's one text, e.g. "SL-M", "NRML", "B", "nse_fo".
[[nodiscard]] std::string_view kotak_enum_text(OrderType value);
[[nodiscard]] std::string_view kotak_enum_text(ProductType value);
[[nodiscard]] std::string_view kotak_enum_text(TransactionType value);
[[nodiscard]] std::string_view kotak_enum_text(ExchangeSegment value);

// The value whose text is exactly `text`; none for any other text.
[[nodiscard]] std::optional<OrderType> kotak_order_type_from_text(std::string_view text);
[[nodiscard]] std::optional<ProductType> kotak_product_type_from_text(std::string_view text);
[[nodiscard]] std::optional<TransactionType> kotak_transaction_type_from_text(
    std::string_view text);
[[nodiscard]] std::optional<ExchangeSegment> kotak_exchange_segment_from_text(
    std::string_view text);

// Written as its text (a JSON string), for nlohmann::json and nlohmann::ordered_json.
template <class Json>
void to_json(Json& j, OrderType value) {
  j = std::string(kotak_enum_text(value));
}
template <class Json>
void to_json(Json& j, ProductType value) {
  j = std::string(kotak_enum_text(value));
}
template <class Json>
void to_json(Json& j, TransactionType value) {
  j = std::string(kotak_enum_text(value));
}
template <class Json>
void to_json(Json& j, ExchangeSegment value) {
  j = std::string(kotak_enum_text(value));
}

}  // namespace revud_iri_diradad::trading::orders

template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::orders::OrderType> {
  static std::expected<revud_iri_diradad::trading::orders::OrderType, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::orders::ProductType> {
  static std::expected<revud_iri_diradad::trading::orders::ProductType, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::orders::TransactionType> {
  static std::expected<revud_iri_diradad::trading::orders::TransactionType, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::trading::orders::ExchangeSegment> {
  static std::expected<revud_iri_diradad::trading::orders::ExchangeSegment, DecodeError> decode(
      const Value& v);
};
