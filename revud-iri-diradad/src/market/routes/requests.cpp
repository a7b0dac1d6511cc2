/*
 * Decodes the JSON bodies of the market routes into their request records, and writes the
 * subscription entry. Each record decoder fills a local record through the shared record reader,
 * which is given the key names and the members to fill, and returns either that record or the
 * reader's error. Lists of tokens go through the token decoder element by element, and the feed
 * intent goes through its own function.
 */
#include "revud-iri-diradad/src/market/routes/requests.h"

#include "foundation/src/json/decode.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace fjson = foundation::json;

// Both inner lists are pairs that start with a string, which is why nlohmann reads the outer
// braces as an object and not as an array of arrays.
nlohmann::json kotak_subscription_entry_json(const SubscriptionEntry& entry) {
  return nlohmann::json{{"exchange_segment", entry.exchange_segment},
                        {"instrument_token", entry.instrument_token}};
}

// The kind is checked before the text is taken, so `read_feed_intent` sees strings only; its
// refusal is then turned into a decode error made from this same value.
std::expected<FeedIntent, fjson::DecodeError> kotak_decode_feed_intent(const fjson::Value& value) {
  if (value.kind() != fjson::Value::Kind::String) {
    return std::unexpected(value.invalid_type("a string"));
  }
  auto intent = feed::client::read_feed_intent(value.string());
  if (!intent) return std::unexpected(value.custom(intent.error()));
  return *intent;
}

}  // namespace revud_iri_diradad::market::routes

namespace foundation::json {

namespace market_routes = revud_iri_diradad::market::routes;

std::expected<market_routes::TokenQuery, DecodeError> Decoder<market_routes::TokenQuery>::decode(
    const Value& v) {
  market_routes::TokenQuery q;
  // Fields are listed in the struct's order, which matters when a record arrives as an array:
  // ["1", "nse_cm"] is token first, segment second. The same holds for the decoders below.
  auto done =
      v.record({.name = "struct TokenQuery"}, required("instrument_token", q.instrument_token),
               required("exchange_segment", q.exchange_segment));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<market_routes::QuotesRequest, DecodeError>
Decoder<market_routes::QuotesRequest>::decode(const Value& v) {
  market_routes::QuotesRequest q;
  // `quote_type` must be present even though its text may be empty; leaving the key out refuses
  // the body instead of asking for "all".
  auto done =
      v.record({.name = "struct QuotesRequest"}, required("instrument_tokens", q.instrument_tokens),
               required("quote_type", q.quote_type));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<market_routes::SubscriptionRequest, DecodeError>
Decoder<market_routes::SubscriptionRequest>::decode(const Value& v) {
  market_routes::SubscriptionRequest q;
  // When `intent` is missing, the member keeps its initializer; when present, its value goes
  // through the custom function.
  auto done = v.record({.name = "struct SubscriptionRequest"}, required("action", q.action),
                       required("tokens", q.tokens),
                       defaulted("intent", q.intent, &market_routes::kotak_decode_feed_intent));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<market_routes::ChainSelectRequest, DecodeError>
Decoder<market_routes::ChainSelectRequest>::decode(const Value& v) {
  market_routes::ChainSelectRequest q;
  auto done = v.record({.name = "struct ChainSelectRequest"}, required("underlying", q.underlying),
                       optional("expiry", q.expiry));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<market_routes::PinRequest, DecodeError> Decoder<market_routes::PinRequest>::decode(
    const Value& v) {
  // On failure only the error leaves this function, so a partly filled record never reaches the
  // caller.
  market_routes::PinRequest q;
  auto done = v.record({.name = "struct PinRequest"}, required("owner", q.owner),
                       required("account_id", q.account_id), required("tokens", q.tokens));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

}  // namespace foundation::json
