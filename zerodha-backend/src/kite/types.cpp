/*
 * Turns parsed JSON into Kite's records: `v.record` fills the fields of a local record, and the
 * caller gets either that record or the decode error, never a half-filled one.
 */
#include "zerodha-backend/src/kite/types.h"

#include "foundation/src/json/decode.h"

namespace foundation::json {

using zerodha_backend::kite::KiteSession;
using zerodha_backend::kite::OrderAck;
using zerodha_backend::kite::PublicProfile;

std::expected<KiteSession, DecodeError> Decoder<KiteSession>::decode(const Value& v) {
  KiteSession s;
  // Listed in the struct's declared order, which the array form depends on: ["t", "u", "n"] gives
  // access_token t, user_id u and user_name n.
  auto done = v.record({.name = "struct KiteSession"}, required("access_token", s.access_token),
                       required("user_id", s.user_id), defaulted("user_name", s.user_name));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

std::expected<PublicProfile, DecodeError> Decoder<PublicProfile>::decode(const Value& v) {
  PublicProfile p;
  // An empty `exchanges` or `products` can also mean that the key was absent.
  auto done = v.record({.name = "struct PublicProfile"}, required("user_id", p.user_id),
                       defaulted("user_name", p.user_name), defaulted("exchanges", p.exchanges),
                       defaulted("products", p.products));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

std::expected<OrderAck, DecodeError> Decoder<OrderAck>::decode(const Value& v) {
  OrderAck a;
  auto done = v.record({.name = "struct OrderAck"}, required("order_id", a.order_id));
  if (!done) return std::unexpected(std::move(done.error()));
  return a;
}

}  // namespace foundation::json
