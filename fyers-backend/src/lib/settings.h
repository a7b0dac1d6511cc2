// fyers_backend::lib settings: the one immutable record a Fyers back-end run works from, the
// check of the four credentials the user saves, and the endpoints.
//
// `fyers_validate_credentials` is also what the desktop shell runs when a Fyers profile is
// saved, so a profile that would not start is refused with the same words before it is stored.
//
// Endpoints are settings: Fyers' published hosts by default, each replaced by its HALVEX_FYERS_*
// environment variable (`fyers_endpoints_from_environment`). The access token and the market-data
// key travel on these connections, so a replacement must be https or wss, or plain http or ws on
// a loopback host.
//
// Thread safety: pure functions, except that the endpoint reader reads the process environment.
// A `FyersSettings` is never changed after it is built and may be read from any thread.
#pragma once

#include "foundation/src/crypto/wiped_string.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fyers_backend::lib {

// The Fyers API host: the REST base and the data base sit on it, and the browser sign-in page
// the desktop opens names the same host.
inline constexpr std::string_view kDefaultFyersApiHost = "api-t1.fyers.in";
inline constexpr std::string_view kDefaultFyersRestBaseUrl = "https://api-t1.fyers.in/api/v3";
inline constexpr std::string_view kDefaultFyersDataBaseUrl = "https://api-t1.fyers.in/data";
inline constexpr std::string_view kDefaultFyersSymbolsBaseUrl =
    "https://public.fyers.in/sym_details";
inline constexpr std::string_view kDefaultFyersMarketSocketUrl =
    "wss://socket.fyers.in/hsm/v1-5/prod";
inline constexpr std::string_view kDefaultFyersOrderSocketUrl = "wss://socket.fyers.in/trade/v3";

// The five endpoints, without a trailing slash; request paths are appended as they stand.
struct FyersEndpoints {
  std::string rest_base_url{kDefaultFyersRestBaseUrl};
  std::string data_base_url{kDefaultFyersDataBaseUrl};
  std::string symbol_details_base_url{kDefaultFyersSymbolsBaseUrl};
  std::string market_socket_url{kDefaultFyersMarketSocketUrl};
  std::string order_socket_url{kDefaultFyersOrderSocketUrl};
};

// The endpoints with HALVEX_FYERS_API_URL, HALVEX_FYERS_DATA_URL, HALVEX_FYERS_SYMBOLS_URL,
// HALVEX_FYERS_MARKET_SOCKET_URL and HALVEX_FYERS_ORDER_SOCKET_URL applied (an unset or empty
// variable keeps the default; a trailing slash is removed), or "Invalid Fyers endpoint setting: "
// followed by the variable's name for a replacement that is neither https/wss nor http/ws on a
// loopback host.
[[nodiscard]] std::expected<FyersEndpoints, std::string> fyers_endpoints_from_environment();

// The REST client's transport limits: to connect, and for the whole request, reply included.
// Tests shorten them to reach the time-outs.
struct FyersTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
};

// Not an aggregate: coroutines take it by value (GCC 12 copies an aggregate temporary inside a
// co_await bit by bit).
struct FyersSettings {
  FyersSettings() = default;

  std::string app_id;
  foundation::crypto::WipedString app_secret;  // wiped when the record goes
  std::string client_id;
  std::string redirect_uri;
  std::filesystem::path account_dir;  // <data folder>/accounts/<client_id>
  std::string rest_base_url;
  std::string data_base_url;
  std::string symbol_details_base_url;
  std::string market_socket_url;
  std::string order_socket_url;
  FyersTimeouts timeouts;
};

// Nothing when every rule holds, else the first failing rule's text, checked in this order:
// app id (1-128 bytes of ASCII letters, digits, '-') and app secret (1-4096 bytes, no Unicode
// White_Space) -> "Enter a valid Fyers app ID and app secret."; client id (1-32 ASCII letters or
// digits) -> "Enter your Fyers client ID."; a redirect URL that is no URL -> "Enter a valid
// registered Fyers redirect URL"; one that is not http://127.0.0.1:<port >= 1024>
// /api/auth/fyers/callback exactly (no query, fragment, user or password; also any URL of
// another scheme) -> "Register a redirect URL such as
// http://127.0.0.1:3000/api/auth/fyers/callback in your Fyers app."
[[nodiscard]] std::expected<void, std::string> fyers_validate_credentials(
    std::string_view app_id, std::string_view app_secret, std::string_view client_id,
    std::string_view redirect_uri);

// The settings of a run: the credentials validated and moved in, `account_dir` under
// `data_dir`, the endpoints from the environment. Errors: the validation's text unchanged, or
// the endpoint text above. Creates no folder.
[[nodiscard]] std::expected<FyersSettings, std::string> fyers_config_from_credentials(
    std::string app_id, foundation::crypto::WipedString app_secret, std::string client_id,
    std::string redirect_uri, std::filesystem::path data_dir);

}  // namespace fyers_backend::lib
