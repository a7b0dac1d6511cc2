// fyers_backend::lib sign-in helpers: the claims of a Fyers access token, and the daily session
// reset at 06:30 Indian Standard Time. A new session ends at the earlier of the token's `exp`
// claim and the next reset after the sign-in.
//
// Thread safety: pure functions.
#pragma once

#include "foundation/src/time/time.h"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace fyers_backend::lib {

// The claims of `access_token`: its second dot-separated piece, trailing '=' removed, decoded as
// unpadded URL-safe base64 and read as one JSON value of any kind (returned unchanged). Errors:
// "Invalid Fyers token format" (no dot), "Invalid Fyers token encoding" (not URL-safe base64,
// or non-zero leftover bits), "Invalid Fyers token claims" (not one JSON value, or empty).
[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_token_claims(
    std::string_view access_token);

// 01:00:00 UTC (06:30 IST) of the Indian date of `now`, or of the next date when the Indian time
// of day is already 06:30:00 or later.
[[nodiscard]] foundation::time::SystemTime fyers_next_daily_reset(foundation::time::SystemTime now);

}  // namespace fyers_backend::lib
