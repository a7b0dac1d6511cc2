/*
 * Turns entered credentials and environment overrides into a complete DhanSettings, or into the
 * text of the first problem found. dhan_config_from_credentials validates the client ID, PIN and
 * authenticator key first, and only then resolves the service addresses through endpoint.
 */
#include "dhan-backend/src/lib/settings.h"

#include "foundation/src/net/url.h"

#include <optional>

namespace dhan_backend::lib {

namespace {

// True for empty text, so callers check the length themselves.
bool ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Strict: lower case, spaces and "=" padding are refused, not normalised. Empty text passes here
// too.
bool base32_alphabet(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// The override of `variable`, else `fallback`; an error for an override sent in the clear to a
// host that is not this machine.
std::expected<std::string, std::string> endpoint(const char* variable, std::string_view fallback) {
  auto value = foundation::net::endpoint_from_environment(variable);
  // The built-in fallback is returned without the checks below.
  if (!value) return std::string(fallback);
  const auto url = foundation::net::parse_url(*value);
  const bool secure = url && (url->scheme == "https" || url->scheme == "wss");
  const bool local = url && (url->scheme == "http" || url->scheme == "ws") &&
                     foundation::net::url_host_is_loopback(*value);
  // An override that does not parse fails both tests and is refused as well. The message names the
  // variable, not its value.
  if (!secure && !local) {
    return std::unexpected("Invalid Dhan endpoint setting: " + std::string(variable));
  }
  return std::move(*value);
}

}  // namespace

std::expected<foundation::crypto::TotpGenerator, std::string> dhan_check_totp_key(
    std::string_view setup_key) {
  if (setup_key.empty() || setup_key.size() > 128 || !base32_alphabet(setup_key)) {
    return std::unexpected(std::string("Enter a valid Dhan authenticator setup key in Base32."));
  }
  auto key = foundation::crypto::base32_decode(setup_key);
  if (!key) return std::unexpected(std::string("Invalid Dhan TOTP setup key"));
  // Each Base32 character carries 5 bits: 24 characters give 15 bytes and are refused, 32 give 20
  // and pass. The rejected key is wiped before returning; an accepted one moves into the
  // generator.
  if (key->size() < 16) {
    foundation::crypto::wipe(*key);
    return std::unexpected(std::string("Invalid Dhan TOTP setup key"));
  }
  return foundation::crypto::TotpGenerator(std::move(*key));
}

std::expected<void, std::string> dhan_validate_credentials(std::string_view client_id,
                                                           std::string_view pin,
                                                           std::string_view setup_key) {
  if (client_id.empty() || client_id.size() > 32 || !ascii_digits(client_id)) {
    return std::unexpected(std::string("Enter a valid numeric Dhan client ID."));
  }
  if (pin.size() != 6 || !ascii_digits(pin)) {
    return std::unexpected(std::string("Enter your six-digit Dhan PIN."));
  }
  // Built only to test the key, then discarded.
  auto generator = dhan_check_totp_key(setup_key);
  if (!generator) return std::unexpected(std::move(generator.error()));
  return {};
}

std::expected<DhanSettings, std::string> dhan_config_from_credentials(
    std::string_view client_id, std::string_view pin, std::string_view setup_key,
    const std::filesystem::path& data_root) {
  // Must come first: the client ID becomes a directory name below, and the digits-only rule keeps
  // separators and dots out of that path.
  if (auto valid = dhan_validate_credentials(client_id, pin, setup_key); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  DhanSettings s;
  s.client_id = std::string(client_id);
  s.pin = std::string(pin);
  s.totp_secret = std::string(setup_key);
  s.data_dir = data_root / "accounts" / s.client_id;
  // Each row points at a field of s, so s has to stay in place until the loop has filled them all.
  const struct {
    const char* variable;
    std::string_view fallback;
    std::string* field;
  } endpoints[] = {
      {"HALVEX_DHAN_API_URL", kDefaultRestBaseUrl, &s.rest_base_url},
      {"HALVEX_DHAN_LOGIN_URL", kDefaultLoginUrl, &s.login_url},
      {"HALVEX_DHAN_SCRIP_MASTER_URL", kDefaultScripMasterUrl, &s.scrip_master_url},
      {"HALVEX_DHAN_MARKET_FEED_URL", kDefaultMarketFeedUrl, &s.market_feed_url},
      {"HALVEX_DHAN_ORDER_FEED_URL", kDefaultOrderUpdateUrl, &s.order_update_url},
  };
  for (const auto& e : endpoints) {
    auto value = endpoint(e.variable, e.fallback);
    if (!value) return std::unexpected(std::move(value.error()));
    *e.field = std::move(*value);
  }
  return s;
}

}  // namespace dhan_backend::lib
