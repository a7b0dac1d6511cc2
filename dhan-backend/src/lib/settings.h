// dhan_backend::lib settings: the one record a Dhan back end is configured by, and the checks the
// saved credentials must pass (the accounts editor runs the same checks before it stores them).
//
// Endpoints are Dhan's public ones unless an environment variable overrides them:
// HALVEX_DHAN_API_URL (the REST base, path /v2), HALVEX_DHAN_LOGIN_URL (the whole login endpoint),
// HALVEX_DHAN_SCRIP_MASTER_URL, HALVEX_DHAN_MARKET_FEED_URL and HALVEX_DHAN_ORDER_FEED_URL. An
// unset or empty variable keeps the default; a trailing "/" is dropped. The PIN and the TOTP code
// travel in the login URL and the access token in the market-feed URL, so an override must be
// https or wss, or http or ws to a loopback host.
//
// Thread safety: the functions keep no state; the environment is read on each call.
#pragma once

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/crypto/wiped_string.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dhan_backend::lib {

inline constexpr std::string_view kDefaultRestBaseUrl = "https://api.dhan.co/v2";
inline constexpr std::string_view kDefaultLoginUrl = "https://auth.dhan.co/app/generateAccessToken";
inline constexpr std::string_view kDefaultScripMasterUrl =
    "https://images.dhan.co/api-data/api-scrip-master-detailed.csv";
inline constexpr std::string_view kDefaultMarketFeedUrl = "wss://api-feed.dhan.co";
inline constexpr std::string_view kDefaultOrderUpdateUrl = "wss://api-order-update.dhan.co";

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit (the start takes the
// settings by value).
struct DhanSettings {
  DhanSettings() {}
  std::string client_id;                        // 1 to 32 ASCII digits
  foundation::crypto::WipedString pin;          // six digits
  foundation::crypto::WipedString totp_secret;  // Base32, as the user typed it
  std::filesystem::path data_dir;               // <data root>/accounts/<client id>
  std::string rest_base_url;
  std::string login_url;
  std::string scrip_master_url;
  std::string market_feed_url;
  std::string order_update_url;
};

// The TOTP generator of a setup key. Errors: "Enter a valid Dhan authenticator setup key in
// Base32." (empty, longer than 128 characters, or any character outside A-Z and 2-7; no padding,
// no lower case); "Invalid Dhan TOTP setup key" (does not decode, or decodes to fewer than 16
// bytes, which is fewer than 26 characters).
[[nodiscard]] std::expected<foundation::crypto::TotpGenerator, std::string> dhan_check_totp_key(
    std::string_view setup_key);

// The checks in order, stopping at the first failure; nothing is trimmed or case-folded. Errors:
// "Enter a valid numeric Dhan client ID." (not 1 to 32 ASCII digits); "Enter your six-digit Dhan
// PIN." (not exactly 6 ASCII digits); then dhan_check_totp_key's texts.
[[nodiscard]] std::expected<void, std::string> dhan_validate_credentials(
    std::string_view client_id, std::string_view pin, std::string_view setup_key);

// The settings of an account: the credentials checked and kept as given, the account's data
// folder under `data_root` (the shell's data/dhan folder), and the endpoints. Errors: the
// credential checks' texts; "Invalid Dhan endpoint setting: " + the variable's name for an
// override that is not https or wss (http or ws only to a loopback host).
[[nodiscard]] std::expected<DhanSettings, std::string> dhan_config_from_credentials(
    std::string_view client_id, std::string_view pin, std::string_view setup_key,
    const std::filesystem::path& data_root);

}  // namespace dhan_backend::lib
