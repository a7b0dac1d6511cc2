// revud_iri_diradad::market::routes requests: the JSON bodies of the Kotak market routes that
// take one (quotes, subscriptions, pins, option-chain selection) and the subscription entry the
// subscriptions route writes.
//
// Bodies are read by the HTTP server's JSON body reader (`foundation::net::json_body`) with the
// decoders declared here: keys outside a record are skipped, a key given twice is refused, and a
// record may also be written as an array of its values in declared order. A refused body is the
// reader's plain-text 400 or 422 before the handler runs.
//
// Thread safety: plain values; the decoders are pure.
#pragma once

#include "foundation/src/json/decode.h"
#include "revud-iri-diradad/src/market/feed/client.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace revud_iri_diradad::market::routes {

using feed::client::FeedIntent;

// One instrument of a request; the segment is free text ("NSE_FO" reads), judged by the route.
struct TokenQuery {
  std::string instrument_token;
  std::string exchange_segment;
};

struct QuotesRequest {
  std::vector<TokenQuery> instrument_tokens;
  // The empty text asks for "all".
  std::string quote_type;
};

struct SubscriptionRequest {
  std::string action;
  std::vector<TokenQuery> tokens;
  // Scrips when the key is missing; a null or any text `read_feed_intent` refuses refuses the
  // body, the reason holding "unknown feed intent: " and the text.
  FeedIntent intent = FeedIntent::Scrips;
};

struct ChainSelectRequest {
  std::string underlying;
  // Missing or null: the nearest expiry.
  std::optional<std::string> expiry;
};

struct PinRequest {
  std::string owner;
  std::string account_id;
  // Each a JSON integer in 0..4294967295; anything else refuses the body.
  std::vector<std::uint32_t> tokens;
};

// One row of GET /api/market/subscriptions.
struct SubscriptionEntry {
  std::string exchange_segment;
  std::string instrument_token;
};

// {"exchange_segment": ..., "instrument_token": ...}.
[[nodiscard]] nlohmann::json kotak_subscription_entry_json(const SubscriptionEntry& entry);

// A JSON string read by `read_feed_intent`; a non-string (null included) is an invalid type.
[[nodiscard]] std::expected<FeedIntent, foundation::json::DecodeError> kotak_decode_feed_intent(
    const foundation::json::Value& value);

}  // namespace revud_iri_diradad::market::routes

template <>
struct foundation::json::Decoder<revud_iri_diradad::market::routes::TokenQuery> {
  static std::expected<revud_iri_diradad::market::routes::TokenQuery, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::market::routes::QuotesRequest> {
  static std::expected<revud_iri_diradad::market::routes::QuotesRequest, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::market::routes::SubscriptionRequest> {
  static std::expected<revud_iri_diradad::market::routes::SubscriptionRequest, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::market::routes::ChainSelectRequest> {
  static std::expected<revud_iri_diradad::market::routes::ChainSelectRequest, DecodeError> decode(
      const Value& v);
};
template <>
struct foundation::json::Decoder<revud_iri_diradad::market::routes::PinRequest> {
  static std::expected<revud_iri_diradad::market::routes::PinRequest, DecodeError> decode(
      const Value& v);
};
