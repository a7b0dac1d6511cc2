// zerodha_backend::kite types: the records the Kite link reads out of Kite's replies.
//
// Each reads from the envelope's `data` with fixed keys: unknown keys are skipped, a record may
// also be given as an array of its field values in declared order, a text field refuses null and
// non-strings, a required field that is missing fails the read.
//
// Thread safety: plain values.
#pragma once

#include "foundation/src/json/decode.h"

#include <expected>
#include <string>
#include <vector>

namespace zerodha_backend::kite {

// Kite's reply to the token exchange (POST /session/token).
struct KiteSession {
  std::string access_token;  // required
  std::string user_id;       // required
  std::string user_name;     // empty when absent
  friend bool operator==(const KiteSession&, const KiteSession&) = default;
};

// Kite's profile (GET /user/profile).
struct PublicProfile {
  std::string user_id;  // required
  std::string user_name;
  std::vector<std::string> exchanges;
  std::vector<std::string> products;
  friend bool operator==(const PublicProfile&, const PublicProfile&) = default;
};

// Kite's acknowledgement of an order placement, modification or cancellation.
struct OrderAck {
  std::string order_id;  // required
  friend bool operator==(const OrderAck&, const OrderAck&) = default;
};

}  // namespace zerodha_backend::kite

template <>
struct foundation::json::Decoder<zerodha_backend::kite::KiteSession> {
  static std::expected<zerodha_backend::kite::KiteSession, DecodeError> decode(const Value& v);
};
template <>
struct foundation::json::Decoder<zerodha_backend::kite::PublicProfile> {
  static std::expected<zerodha_backend::kite::PublicProfile, DecodeError> decode(const Value& v);
};
template <>
struct foundation::json::Decoder<zerodha_backend::kite::OrderAck> {
  static std::expected<zerodha_backend::kite::OrderAck, DecodeError> decode(const Value& v);
};
