/*
 * Turns the query strings and JSON bodies of the market routes into plain records. Each reader
 * starts from a record holding its declared defaults, hands references to the fields to one shared
 * call (`net::read_query` or `v.record`) and returns the record only when that call succeeds, so a
 * half-filled one never gets out. A failed query comes back as a message text, a failed body as a
 * `DecodeError`. Bodies with optional trailing fields first pass a length check on their
 * positional form.
 */
#include "zerodha-backend/src/trading/requests.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/net/extract.h"

namespace zerodha_backend::trading {

namespace net = foundation::net;

namespace {

// `fresh` takes exactly "true" or "false".
std::expected<bool, std::string> parse_fresh(std::string_view s) {
  // No case folding or trimming: "True", "1" and the empty text all end in the error below.
  if (s == "true") return true;
  if (s == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace

std::expected<HistoryQuery, std::string> read_history_query(std::optional<std::string_view> query) {
  // Holds the defaults before reading: "start_date=a&end_date=b" gives interval 1 and `fresh`
  // false. The dates stay plain text, so their format is for the caller to check.
  HistoryQuery q;
  auto done = net::read_query(query, net::query_required("start_date", q.start_date),
                              net::query_required("end_date", q.end_date),
                              net::query_defaulted("interval", q.interval),
                              net::query_defaulted("fresh", q.fresh, &parse_fresh));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<ChartDayQuery, std::string> read_chart_day_query(
    std::optional<std::string_view> query) {
  ChartDayQuery q;
  auto done = net::read_query(query, net::query_required("date", q.date));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<StraddleHistoryQuery, std::string> read_straddle_history_query(
    std::optional<std::string_view> query) {
  StraddleHistoryQuery q;
  auto done =
      net::read_query(query, net::query_required("underlying", q.underlying),
                      net::query_required("expiry", q.expiry), net::query_optional("date", q.date));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

std::expected<KiteCallbackQuery, std::string> read_kite_callback_query(
    std::optional<std::string_view> query) {
  // Extraction only: nothing here compares `state` or judges `status`, so success means no more
  // than that both required keys were there.
  KiteCallbackQuery q;
  auto done = net::read_query(query, net::query_required("state", q.state),
                              net::query_required("request_token", q.request_token),
                              net::query_optional("status", q.status));
  if (!done) return std::unexpected(std::move(done.error()));
  return q;
}

}  // namespace zerodha_backend::trading

namespace foundation::json {

using zerodha_backend::app::SubscriptionSelection;
using namespace zerodha_backend::trading;

namespace {

// These bodies have optional trailing fields, yet their positional form must hold every field.
std::expected<void, DecodeError> require_all_elements(const Value& v, std::size_t fields,
                                                      std::string_view name) {
  // Only a short array is refused here; objects and other kinds pass on to `record`. With two
  // fields, an array of one gives "invalid length 1, expected struct SelectRequest with 2
  // elements".
  if (v.kind() == Value::Kind::Array && v.size() < fields) {
    return std::unexpected(v.custom("invalid length " + std::to_string(v.size()) + ", expected " +
                                    std::string(name) + " with " + std::to_string(fields) +
                                    " elements"));
  }
  return {};
}

}  // namespace

std::expected<SelectRequest, DecodeError> Decoder<SelectRequest>::decode(const Value& v) {
  // Runs before the fields are read, so ["X"] is not taken for a selection without expiry, while
  // {"underlying": "X"} is accepted and leaves `expiry` empty.
  auto shape = require_all_elements(v, 2, "struct SelectRequest");
  if (!shape) return std::unexpected(std::move(shape.error()));
  SelectRequest r;
  auto done = v.record({.name = "struct SelectRequest"}, required("underlying", r.underlying),
                       optional("expiry", r.expiry));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<SubscriptionSelection, DecodeError> Decoder<SubscriptionSelection>::decode(
    const Value& v) {
  // The 5 must follow the field list below: three required fields and the two optional strikes.
  auto shape = require_all_elements(v, 5, "struct SubscriptionSelection");
  if (!shape) return std::unexpected(std::move(shape.error()));
  SubscriptionSelection s;
  auto done =
      v.record({.name = "struct SubscriptionSelection"}, required("underlying", s.underlying),
               required("expiry", s.expiry), required("exchange", s.exchange),
               optional("strike_min", s.strike_min), optional("strike_max", s.strike_max));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

std::expected<ReplaceRequest, DecodeError> Decoder<ReplaceRequest>::decode(const Value& v) {
  // No length check, as the single field is required. Each element goes through the
  // `SubscriptionSelection` decoder, so its five-element rule holds inside the list too.
  ReplaceRequest r;
  auto done =
      v.record({.name = "struct ReplaceRequest"}, required("subscriptions", r.subscriptions));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

std::expected<PinRequest, DecodeError> Decoder<PinRequest>::decode(const Value& v) {
  PinRequest r;
  // With `Unknown::Refuse` a misspelt extra key fails the request instead of being dropped
  // silently.
  auto done = v.record({.name = "struct PinRequest", .unknown = Unknown::Refuse},
                       required("account_id", r.account_id), required("owner", r.owner),
                       required("tokens", r.tokens));
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

}  // namespace foundation::json
