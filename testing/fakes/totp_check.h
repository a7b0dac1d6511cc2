// How the fake brokers check a TOTP code: RFC 6238 (HMAC-SHA-1, 30 s step, 6 digits) for the
// setup key in Base32, at the fake's clock, with one step of tolerance either side.
#pragma once

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/runtime/clock.h"

#include <chrono>
#include <string_view>

namespace testing::fakes {

[[nodiscard]] inline bool totp_code_matches(std::string_view setup_key, std::string_view code,
                                            const foundation::runtime::Clock& clock) {
  auto key = foundation::crypto::base32_decode(setup_key);
  if (!key) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  for (int step = -1; step <= 1; ++step) {
    if (foundation::crypto::totp(*key, now + step * 30) == code) return true;
  }
  return false;
}

}  // namespace testing::fakes
