/*
 * Translates the four trading enums to and from their texts through one constant table per enum.
 * The writers, the text lookups and the JSON decoders read the same tables, so they cannot
 * disagree. A new enum value needs a row here: without it the value is written as an empty text
 * and no text leads back to it.
 */
#include "revud-iri-diradad/src/trading/orders/enums.h"

#include "foundation/src/json/decode.h"

namespace revud_iri_diradad::trading::orders {

namespace {

namespace fjson = foundation::json;

// In declared order; the decoders name the texts in this order in their refusals.
constexpr fjson::Variant<OrderType> kOrderTypes[] = {{"MKT", OrderType::Market},
                                                     {"L", OrderType::Limit},
                                                     {"SL", OrderType::StopLoss},
                                                     {"SL-M", OrderType::StopLossMarket}};
constexpr fjson::Variant<ProductType> kProductTypes[] = {
    {"CNC", ProductType::Cnc}, {"MIS", ProductType::Mis}, {"NRML", ProductType::Nrml}};
constexpr fjson::Variant<TransactionType> kTransactionTypes[] = {{"B", TransactionType::Buy},
                                                                 {"S", TransactionType::Sell}};
constexpr fjson::Variant<ExchangeSegment> kExchangeSegments[] = {
    {"nse_cm", ExchangeSegment::NseCm},
    {"bse_cm", ExchangeSegment::BseCm},
    {"nse_fo", ExchangeSegment::NseFo},
    {"bse_fo", ExchangeSegment::BseFo},
    {"mcx_fo", ExchangeSegment::McxFo}};

// Scans the table in order; its size is deduced, so a new row needs no other change.
// StopLossMarket matches the fourth row of kOrderTypes and gives "SL-M".
template <class E, std::size_t N>
std::string_view text_of(const fjson::Variant<E> (&table)[N], E value) {
  for (const auto& v : table) {
    if (v.value == value) return v.text;
  }
  // Reached when no row has the value, for instance one made by a cast from a number outside the
  // enum.
  return {};
}

// Whole texts are compared, so "SL" finds StopLoss and is not confused with "SL-M", while "sl"
// finds nothing.
template <class E, std::size_t N>
std::optional<E> value_of(const fjson::Variant<E> (&table)[N], std::string_view text) {
  for (const auto& v : table) {
    if (v.text == text) return v.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view kotak_enum_text(OrderType value) {
  return text_of(kOrderTypes, value);
}
std::string_view kotak_enum_text(ProductType value) {
  return text_of(kProductTypes, value);
}
std::string_view kotak_enum_text(TransactionType value) {
  return text_of(kTransactionTypes, value);
}
std::string_view kotak_enum_text(ExchangeSegment value) {
  return text_of(kExchangeSegments, value);
}

std::optional<OrderType> kotak_order_type_from_text(std::string_view text) {
  return value_of(kOrderTypes, text);
}
std::optional<ProductType> kotak_product_type_from_text(std::string_view text) {
  return value_of(kProductTypes, text);
}
std::optional<TransactionType> kotak_transaction_type_from_text(std::string_view text) {
  return value_of(kTransactionTypes, text);
}
std::optional<ExchangeSegment> kotak_exchange_segment_from_text(std::string_view text) {
  return value_of(kExchangeSegments, text);
}

}  // namespace revud_iri_diradad::trading::orders

namespace foundation::json {

namespace orders = revud_iri_diradad::trading::orders;

// The decoders are defined in this file because the tables sit in its unnamed namespace and cannot
// be reached from another one.
std::expected<orders::OrderType, DecodeError> Decoder<orders::OrderType>::decode(const Value& v) {
  return decode_variant(v, orders::kOrderTypes);
}
std::expected<orders::ProductType, DecodeError> Decoder<orders::ProductType>::decode(
    const Value& v) {
  return decode_variant(v, orders::kProductTypes);
}
std::expected<orders::TransactionType, DecodeError> Decoder<orders::TransactionType>::decode(
    const Value& v) {
  return decode_variant(v, orders::kTransactionTypes);
}
std::expected<orders::ExchangeSegment, DecodeError> Decoder<orders::ExchangeSegment>::decode(
    const Value& v) {
  return decode_variant(v, orders::kExchangeSegments);
}

}  // namespace foundation::json
