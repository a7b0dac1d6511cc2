/*
 * Checks that the claims are read out of a Fyers token and that the next daily reset falls at the
 * right instant. Claims are the second dot-separated piece, decoded from base64url and then parsed
 * as JSON, with a separate error text for each stage.
 */
#include "fyers-backend/src/lib/sign_in.h"

#include "foundation/src/crypto/base64.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using fyers_backend::lib::fyers_next_daily_reset;
using fyers_backend::lib::fyers_token_claims;

TEST(FyersTokenClaims, ReadsTheSecondPiece) {
  const std::string claims = R"({"exp":1767225600,"sub":"access_token"})";
  auto object = fyers_token_claims("h." + foundation::crypto::base64url_encode(claims) + ".sig");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, nlohmann::json({{"exp", 1767225600}, {"sub", "access_token"}}));
  // "e30" is base64url for {}. Padding and the third piece are both optional.
  EXPECT_EQ(*fyers_token_claims("h.e30.s"), nlohmann::json::object());
  EXPECT_EQ(*fyers_token_claims("h.e30==.s"), nlohmann::json::object());
  EXPECT_EQ(*fyers_token_claims("h.e30"), nlohmann::json::object());
}

TEST(FyersTokenClaims, Failures) {
  struct Case {
    const char* token;
    const char* error;
  };
  // The error tells how far decoding got: no dot, bad base64url, or bytes that are not JSON. An
  // empty second piece decodes without trouble and fails at the last stage.
  const Case cases[] = {
      {"nodots", "Invalid Fyers token format"},
      {"h.e3+.s", "Invalid Fyers token encoding"},
      {"h.e31.s", "Invalid Fyers token encoding"},  // '1' leaves non-zero bits over
      {"h..s", "Invalid Fyers token claims"},
      {"h.bm90IGpzb24.s", "Invalid Fyers token claims"},  // "not json"
  };
  for (const auto& c : cases) {
    auto r = fyers_token_claims(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.error) << c.token;
  }
}

TEST(FyersDailyReset, At0630IndianTime) {
  namespace t = foundation::time;
  struct Case {
    const char* now;
    const char* reset;
  };
  // 06:30 in India is 01:00 UTC. One second before gives the same day; exactly 01:00 already gives
  // the next day.
  const Case cases[] = {
      {"2026-01-05T00:59:59Z", "2026-01-05T01:00:00+00:00"},
      {"2026-01-05T01:00:00Z", "2026-01-06T01:00:00+00:00"},
      {"2026-01-05T20:00:00Z", "2026-01-06T01:00:00+00:00"},
      {"2025-12-31T23:00:00Z", "2026-01-01T01:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto now = t::parse_rfc3339(c.now);
    ASSERT_TRUE(now) << c.now;
    EXPECT_EQ(t::format_rfc3339(fyers_next_daily_reset(*now), t::Offset::Utc), c.reset) << c.now;
  }
}

}  // namespace
