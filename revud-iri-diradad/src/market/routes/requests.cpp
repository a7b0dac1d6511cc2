#include "revud-iri-diradad/src/market/routes/requests.h"

#include "foundation/src/json/decode.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace fjson = foundation::json;

nlohmann::json kotak_subscription_entry_json(const SubscriptionEntry& entry) {
  return nlohmann::json{{"exchange_segment", entry.exchange_segment},
                        {"instrument_token", entry.instrument_token}};
}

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

namespace routes = revud_iri_diradad::market::routes;

std::expected<routes::TokenQuery, DecodeError> Decoder<routes::TokenQuery>::decode(const Value& v) {
  routes::TokenQuery q;
  auto done =
      v.record({.name = "struct TokenQuery"}, required("instrument_token", q.instrument_token),
               required("exchange_segment", q.exchange_segment));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<routes::QuotesRequest, DecodeError> Decoder<routes::QuotesRequest>::decode(
    const Value& v) {
  routes::QuotesRequest q;
  auto done =
      v.record({.name = "struct QuotesRequest"}, required("instrument_tokens", q.instrument_tokens),
               required("quote_type", q.quote_type));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<routes::SubscriptionRequest, DecodeError>
Decoder<routes::SubscriptionRequest>::decode(const Value& v) {
  routes::SubscriptionRequest q;
  auto done = v.record({.name = "struct SubscriptionRequest"}, required("action", q.action),
                       required("tokens", q.tokens),
                       defaulted("intent", q.intent, &routes::kotak_decode_feed_intent));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<routes::ChainSelectRequest, DecodeError> Decoder<routes::ChainSelectRequest>::decode(
    const Value& v) {
  routes::ChainSelectRequest q;
  auto done = v.record({.name = "struct ChainSelectRequest"}, required("underlying", q.underlying),
                       optional("expiry", q.expiry));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<routes::PinRequest, DecodeError> Decoder<routes::PinRequest>::decode(const Value& v) {
  routes::PinRequest q;
  auto done = v.record({.name = "struct PinRequest"}, required("owner", q.owner),
                       required("account_id", q.account_id), required("tokens", q.tokens));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

}  // namespace foundation::json
