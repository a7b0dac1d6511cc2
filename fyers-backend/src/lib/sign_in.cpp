/*
 * Two helpers for working out when a session ends: one decodes the claims inside an access token,
 * the other computes the next daily reset.
 */
#include "fyers-backend/src/lib/sign_in.h"

#include "foundation/src/crypto/base64.h"
#include "foundation/src/json/json.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace fyers_backend::lib {

std::expected<nlohmann::json, std::string> fyers_token_claims(std::string_view access_token) {
  const auto first = access_token.find('.');
  if (first == std::string_view::npos) {
    return std::unexpected(std::string("Invalid Fyers token format"));
  }
  std::string_view piece = access_token.substr(first + 1);
  // Without a second dot, find returns npos and the whole rest is taken: "a.b" and "a.b.c" both
  // give "b".
  piece = piece.substr(0, piece.find('.'));
  while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
  auto bytes = foundation::crypto::base64url_decode(piece);
  if (!bytes) return std::unexpected(std::string("Invalid Fyers token encoding"));
  auto claims = foundation::json::parse(*bytes);
  if (!claims) return std::unexpected(std::string("Invalid Fyers token claims"));
  return std::move(*claims);
}

foundation::time::SystemTime fyers_next_daily_reset(foundation::time::SystemTime now) {
  using namespace std::chrono;
  constexpr seconds kResetIst{6 * 3600 + 30 * 60};
  // Shifted to Indian time so that floor cuts at Indian midnight. For 02:00 UTC it is 07:30 there,
  // past 06:30, so the reset falls on the next day at 01:00 UTC.
  const auto ist = floor<seconds>(now) + foundation::time::kIstOffset;
  auto day = floor<days>(ist);
  if (ist - day >= kResetIst) day += days{1};
  return foundation::time::SystemTime(day + kResetIst - foundation::time::kIstOffset);
}

}  // namespace fyers_backend::lib
