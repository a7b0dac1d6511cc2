// zerodha_backend::auth routes: the four Kite login routes of the Zerodha back end.
//
//   GET  /api/auth/kite/status    the sign-in status (and the restore of a saved session)
//   POST /api/auth/kite/login     starts a browser login: {"login_url", "state"}
//   GET  /api/auth/kite/callback  Kite's redirect back: exchanges the request token, saves the
//                                 session and shows a page that removes the token from history
//   POST /api/auth/kite/logout    revokes the token at Kite and clears the session
//
// The session itself lives in `KiteSessionStore` (session.h); these handlers add the HTTP side:
// reply shapes, the token exchange with its checksum (SHA-256 of API key, request token and API
// secret), the revocation, and starting the instrument-master refresh once a session exists.
// Failures are answered by `api_error_response` (error/error.h), except a callback query that
// cannot be read, which gets the query reader's plain-text 400.
//
// The handlers take a `KiteAuthContext`: the back end's credentials, session store and Kite
// client, and two hooks into services that live elsewhere (chart pins, master refresh).
//
// Thread safety: the handlers run concurrently as request tasks; none holds the session lock
// across a network call (the callback and logout take the generation before the call and check
// it afterwards). File work on the saved session runs on the blocking pool.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/lib/router.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerodha_backend::auth {

// The page the browser shows after the callback (287 characters, text/html; charset=utf-8).
inline constexpr std::string_view kKiteCallbackPage =
    "<!doctype html><html><head><title>Kite login complete</title><meta name=referrer "
    "content=no-referrer></head><body><h1>Kite login complete</h1><p>Return to Halvex Quennovar. "
    "You may close this tab.</p><script>history.replaceState(null,'','/api/auth/kite/callback');"
    "</script></body></html>";

struct KiteAuthContext {
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
  std::shared_ptr<KiteSessionStore> session;
  kite::KiteClient client;
  // Drops the chart pins of an ended session and tells the socket workers; nothing when empty.
  std::function<void()> reset_pins;
  // Spawns the instrument-master refresh as a task of the back end's group; nothing when empty.
  std::function<void()> start_master_refresh;
};

// 200 {"credentials_configured","logged_in","restoring_session","updates_enabled":true,
// "user_id","user_name"}, after a restore attempt when both credentials are configured. Never
// fails.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kite_auth_status_handler(
    KiteAuthContext ctx);
// 200 {"login_url","state"}. Errors: Input "Enter your Kite API credentials before signing in";
// Storage "Unable to remove the previous saved Kite session".
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kite_login_handler(
    KiteAuthContext ctx);
// The callback page. Errors: the query reader's 400; Input "Invalid or expired login callback;
// start a fresh login"; Input "Configure Kite credentials first"; Network; Kite's refusal; Input
// "Missing broker data" / "Invalid broker response shape"; Unauthorized.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kite_callback_handler(
    KiteAuthContext ctx, foundation::net::Request request);
// 200 {"success":true}. Errors: Network or Kite's refusal of the revocation (session kept);
// Unauthorized when the session changed during the revocation; Storage "Logged out, but unable
// to remove the saved Kite session" (the session is cleared all the same).
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kite_logout_handler(
    KiteAuthContext ctx);

// Sets the four handlers under their route-table names; `context` builds each request's context
// from the back end's state.
void add_kite_auth_handlers(lib::RouteHandlers& handlers,
                            std::function<KiteAuthContext(const app::ZerodhaState&)> context);

// The context of a started back end: its credentials, its session store and its Kite client
// (nothing when the state has none, as in a state made without the start).
[[nodiscard]] std::optional<KiteAuthContext> kite_auth_context(const app::ZerodhaState& state);
// The four handlers over kite_auth_context (the back end's own routes). A state without the Kite
// link answers Storage "Kite session unavailable".
void add_kite_auth_handlers(lib::RouteHandlers& handlers);

}  // namespace zerodha_backend::auth
