// fyers_backend::routes login: the Fyers browser sign-in and the session status, the routes that
// run before any session is read (the router is served behind the front door's session gate,
// and the callback listener serves only the callback path, so these routes read no session).
//
// - Login: a fresh random state (a version-4 UUID as 32 hex digits) replaces the pending one
//   under `pending_login`; the answer is "<REST base>/generate-authcode" with `client_id`,
//   `redirect_uri`, `response_type` and `state`, form-encoded in that order.
// - Callback, under `sign_in_gate` on every path: the state must be the pending one, byte for
//   byte, younger than 600 whole seconds on the client's monotonic clock, and is then consumed
//   (a refused state leaves the slot as it was); the code 1 to 16,384 bytes and the back end not
//   stopping; the token exchange (POST /validate-authcode with `appIdHash`, the SHA-256 hex of
//   "<app_id>:<app_secret>", the code and the grant type), the token's `exp` (the session ends
//   at the earlier of it and the next 06:30 IST, and must lie at least 30 s ahead) and
//   `hsm_key`; a general request slot, then the profile, whose `fy_id` must be the configured
//   client id; then the session is stored with the next process-wide generation, `last_error`
//   emptied. A failure leaves the previous session serving and records nothing.
// - Logout, under `sign_in_gate`: the pending login and the session go, then both feed flags and
//   the book's `synced`.
// - Status (GET /api/session, /api/auth/fyers/status): never fails.
//
// Secrets: the code, the `appIdHash`, the access token and its `hsm_key` go to the log redaction
// the moment each is known; the log names neither the callback URL nor the exchange's or the
// profile's request and reply.
//
// Thread safety: any number of requests at once; callback and logout serialise on the gate.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "broker-core/src/routes/local_api.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

inline constexpr std::size_t kFyersAuthCodeLimit = 16'384;
inline constexpr std::string_view kFyersConnected =
    "Fyers connected. You may return to Halvex Zurove.";
inline constexpr std::string_view kFyersLoginStateInvalid =
    "Fyers login state is invalid or expired. Start sign-in again.";
inline constexpr std::string_view kFyersAuthCodeInvalid =
    "Invalid or cancelled Fyers authentication code";

// SHA-256 of "<app_id>:<app_secret>" as 64 lower-case hex digits.
[[nodiscard]] std::string fyers_app_id_hash(std::string_view app_id, std::string_view app_secret);

[[nodiscard]] foundation::runtime::Task<nlohmann::json> fyers_session_status(
    std::shared_ptr<state::FyersState> state);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> fyers_login(
    std::shared_ptr<state::FyersState> state);

[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_login_callback(std::shared_ptr<state::FyersState> state, broker_core::routes::QueryMap query);

[[nodiscard]] foundation::runtime::Task<nlohmann::json> fyers_logout(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::routes
