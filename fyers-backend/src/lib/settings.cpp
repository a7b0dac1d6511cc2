/*
 * Checks the credentials a user enters and builds the settings of a run from them.
 * fyers_config_from_credentials validates first, then reads the endpoints from the environment,
 * and only then moves the values into the record, so a failure yields an error and no half-filled
 * settings. The first broken rule decides the message. Endpoint overrides start from the defaults
 * and are applied one by one, each checked before it replaces its default.
 */
#include "fyers-backend/src/lib/settings.h"

#include "broker-core/src/contracts/names.h"
#include "foundation/src/net/url.h"
#include "foundation/src/text/ascii.h"

#include <optional>
#include <utility>

namespace fyers_backend::lib {

namespace {

constexpr std::size_t kMaxAppIdBytes = 128;
constexpr std::size_t kMaxAppSecretBytes = 4096;
constexpr std::size_t kMaxClientIdBytes = 32;

// Plain range tests do not depend on the locale and accept negative char values, which
// std::isalnum does not.
bool ascii_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool app_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxAppIdBytes) return false;
  for (char c : id) {
    if (!ascii_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

bool app_secret_ok(std::string_view secret) {
  return !secret.empty() && secret.size() <= kMaxAppSecretBytes &&
         !broker_core::contracts::contains_white_space(secret);
}

// The client ID becomes a folder name under accounts, so this rule also keeps '.', '/' and '\' out
// of that path.
bool client_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdBytes) return false;
  for (char c : id) {
    if (!ascii_letter_or_digit(c)) return false;
  }
  return true;
}

// True for "<scheme>:" at the start of `text` with a scheme of RFC 3986 characters other than the
// four the URL parser reads: the URL Standard reads such a text as an absolute URL (which then
// breaks the callback rule), where foundation's parser refuses it as no URL at all.
bool has_other_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!ascii_letter_or_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // Lower-cased so that "HTTP:" is treated like "http:". For these four schemes the parser's
  // refusal means a malformed URL, not a foreign scheme.
  const std::string scheme = foundation::text::lower_ascii(text.substr(0, colon));
  return scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss";
}

}  // namespace

std::expected<void, std::string> fyers_validate_credentials(std::string_view app_id,
                                                            std::string_view app_secret,
                                                            std::string_view client_id,
                                                            std::string_view redirect_uri) {
  if (!app_id_ok(app_id) || !app_secret_ok(app_secret)) {
    return std::unexpected(std::string("Enter a valid Fyers app ID and app secret."));
  }
  if (!client_id_ok(client_id)) {
    return std::unexpected(std::string("Enter your Fyers client ID."));
  }
  const std::string register_text =
      "Register a redirect URL such as http://127.0.0.1:3000/api/auth/fyers/callback in your "
      "Fyers app.";
  auto url = foundation::net::parse_url(redirect_uri);
  if (!url) {
    if (has_other_scheme(redirect_uri)) return std::unexpected(register_text);
    return std::unexpected(std::string("Enter a valid registered Fyers redirect URL"));
  }
  // The port is tested for presence before it is dereferenced, so the order of these conditions
  // matters. The host is compared as text: "localhost" is refused even though it usually names the
  // same machine.
  const bool ok = url->scheme == "http" && url->host == "127.0.0.1" && url->port &&
                  *url->port >= 1024 && url->path == "/api/auth/fyers/callback" && !url->query &&
                  !url->fragment && url->username.empty() && url->password.empty();
  if (!ok) return std::unexpected(register_text);
  return {};
}

namespace {

// The access token and the market-data key travel on every endpoint: encrypted, or kept on
// this machine.
bool endpoint_allowed(std::string_view url) {
  auto parsed = foundation::net::parse_url(url);
  if (!parsed) return false;
  // Encrypted schemes may name any host; whatever else parses must point at a loopback host.
  if (parsed->scheme == "https" || parsed->scheme == "wss") return true;
  return foundation::net::url_host_is_loopback(url);
}

// One endpoint: the override when set and allowed, else the default.
std::expected<void, std::string> apply_override(std::string& endpoint, const char* variable) {
  // On a refused value the endpoint keeps what it held, and the error names the variable but not
  // its value.
  auto text = foundation::net::endpoint_from_environment(variable);
  if (!text) return {};
  if (!endpoint_allowed(*text)) {
    return std::unexpected("Invalid Fyers endpoint setting: " + std::string(variable));
  }
  endpoint = std::move(*text);
  return {};
}

}  // namespace

std::expected<FyersEndpoints, std::string> fyers_endpoints_from_environment() {
  FyersEndpoints e;
  // The pointers lead into the local record e, so each accepted override is written straight into
  // the result. The first refused one ends the loop and e is dropped with the overrides already
  // made.
  for (auto [field, variable] : {
           std::pair{&e.rest_base_url, "HALVEX_FYERS_API_URL"},
           std::pair{&e.data_base_url, "HALVEX_FYERS_DATA_URL"},
           std::pair{&e.symbol_details_base_url, "HALVEX_FYERS_SYMBOLS_URL"},
           std::pair{&e.market_socket_url, "HALVEX_FYERS_MARKET_SOCKET_URL"},
           std::pair{&e.order_socket_url, "HALVEX_FYERS_ORDER_SOCKET_URL"},
       }) {
    if (auto applied = apply_override(*field, variable); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return e;
}

std::expected<FyersSettings, std::string> fyers_config_from_credentials(
    std::string app_id, foundation::crypto::WipedString app_secret, std::string client_id,
    std::string redirect_uri, std::filesystem::path data_dir) {
  // Must run before the moves below, since the validation only views the strings and a moved-from
  // string would no longer hold the credentials.
  if (auto valid = fyers_validate_credentials(app_id, app_secret, client_id, redirect_uri);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto endpoints = fyers_endpoints_from_environment();
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  FyersSettings s;
  s.app_id = std::move(app_id);
  s.app_secret = std::move(app_secret);
  // Has to come before client_id is moved on the next line; afterwards the folder name could be
  // lost. With client ID AB123 the path ends in accounts/AB123.
  s.account_dir = std::move(data_dir) / "accounts" / client_id;
  s.client_id = std::move(client_id);
  s.redirect_uri = std::move(redirect_uri);
  // The URLs are moved out of the local endpoints record; timeouts is not set here and keeps its
  // defaults.
  s.rest_base_url = std::move(endpoints->rest_base_url);
  s.data_base_url = std::move(endpoints->data_base_url);
  s.symbol_details_base_url = std::move(endpoints->symbol_details_base_url);
  s.market_socket_url = std::move(endpoints->market_socket_url);
  s.order_socket_url = std::move(endpoints->order_socket_url);
  return s;
}

}  // namespace fyers_backend::lib
