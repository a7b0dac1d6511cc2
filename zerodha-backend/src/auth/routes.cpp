/*
 * Serves the Kite sign-in over HTTP: session status, start of a login, the browser's callback and
 * logout. A login spans two requests: the first has the session store begin it and returns its URL
 * and state, the second hands that state back to claim a generation, exchanges the request token
 * for a session and installs it under that generation. Beginning, installing and clearing a
 * session run through `spawn_blocking`, away from the coroutine's own executor. The handlers get
 * their store, client and callbacks in a `KiteAuthContext` made for each request by the
 * registration functions at the end.
 */
#include "zerodha-backend/src/auth/routes.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/net/url.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/logging/logging.h"
#include "zerodha-backend/src/market/chain_routes.h"
#include "zerodha-backend/src/market/maintenance.h"

#include <nlohmann/json.hpp>

namespace zerodha_backend::auth {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using error::api_error_response;

namespace {

constexpr std::string_view kRoutesTarget = "zerodha_backend::auth::routes";

void log_route_event(std::string_view message, std::string_view operation) {
  flog::info(kRoutesTarget, message, {flog::text("operation", std::string(operation))});
}

// The token exchange: POST /session/token, not paced, no Authorization.
rt::Task<std::expected<kite::KiteSession, ApiError>> exchange_request_token(
    const kite::KiteClient& client, const std::string& request_token) {
  // SHA-256 over key, request token and secret, joined in this order without separators. Kite
  // computes the same digest, so the order must not change; the secret itself is not among the
  // form fields.
  const std::string checksum =
      foundation::crypto::sha256_hex(client.api_key() + request_token + client.api_secret());
  net::HttpRequest req = net::HttpRequest::post(client.base_url() + "/session/token");
  req.headers = kite::kite_version_header();
  req.form(
      {{"api_key", client.api_key()}, {"request_token", request_token}, {"checksum", checksum}});
  auto response = co_await client.http().send(std::move(req));
  if (!response) co_return std::unexpected(ApiError::network(response.error().message));
  // No session was in use, so a token error here invalidates nothing.
  co_return co_await kite::parse_kite_envelope<kite::KiteSession>(
      client, *response, std::nullopt, std::vector<std::string>(1, request_token));
}

// The revocation: DELETE /session/token?api_key=..&access_token=.., not paced. 401 and 403 mean
// the token is already dead.
rt::Task<std::expected<void, ApiError>> revoke_access_token(const kite::KiteClient& client,
                                                            const std::string& access_token) {
  net::HttpRequest req;
  req.method = "DELETE";
  // The credentials of this DELETE travel in the query string, so they are form-encoded to keep
  // reserved characters from splitting the pairs.
  req.url = client.base_url() + "/session/token?" +
            net::form_encode_pairs({{"api_key", client.api_key()}, {"access_token", access_token}});
  req.headers = kite::kite_version_header();
  auto response = co_await client.http().send(std::move(req));
  if (!response) co_return std::unexpected(ApiError::network(response.error().message));
  // Counting these as success lets a logout with an expired token go on to clear the local session
  // instead of stopping with an error.
  if (response->status == 401 || response->status == 403) co_return std::expected<void, ApiError>{};
  auto data = co_await kite::parse_kite_reply(client, *response, std::nullopt,
                                              std::vector<std::string>(1, access_token));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return std::expected<void, ApiError>{};
}

}  // namespace

// With both credentials present it first tries to bring back a saved session, and starts the
// master refresh only when that attempt reports a restore. Without them it skips the attempt and
// still answers 200 with the session's present state.
rt::Task<net::Response> kite_auth_status_handler(KiteAuthContext ctx) {
  const bool configured = ctx.api_key.has_value() && ctx.api_secret.has_value();
  if (configured) {
    const bool restored = co_await restore_saved_session(ctx.session, ctx.client);
    if (restored && ctx.start_master_refresh) ctx.start_master_refresh();
  }
  // Read after the restore attempt, so a session restored by this very request already shows as
  // logged in.
  const auto identity = ctx.session->session_identity();
  nlohmann::json body = nlohmann::json::object();
  body["credentials_configured"] = configured;
  body["logged_in"] = identity.logged_in;
  body["restoring_session"] = ctx.session->restore_retry_scheduled();
  body["updates_enabled"] = true;
  body["user_id"] = foundation::json::text_or_null(identity.user_id);
  body["user_name"] = foundation::json::text_or_null(identity.user_name);
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kite_login_handler(KiteAuthContext ctx) {
  if (!ctx.api_key || !ctx.api_secret) {
    co_return api_error_response(
        ApiError::input("Enter your Kite API credentials before signing in"));
  }
  // The lambda owns a copy of the shared pointer, which keeps the store alive while the call runs
  // on another thread.
  auto begin = [store = ctx.session] { return store->begin_kite_login(); };
  auto started = co_await rt::spawn_blocking(std::move(begin));
  if (!started) co_return api_error_response(std::move(started.error()));
  // Reached only once the login has begun; a failed start returns above and leaves the pins alone.
  // The callback is optional, hence the test.
  if (ctx.reset_pins) ctx.reset_pins();
  log_route_event("Kite browser login started", "login");
  // The ordered type keeps insertion order, so `login_url` comes before `state` in the reply.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["login_url"] = started->login_url;
  body["state"] = started->state;
  co_return net::Response::json(200, body);
}

// The order matters: claim the state, exchange the token, install the session, then start the
// master refresh. Each failed step answers with its error and skips the rest, so no session is
// installed without a claimed login and a successful exchange.
rt::Task<net::Response> kite_callback_handler(KiteAuthContext ctx, net::Request request) {
  std::string state;
  std::string request_token;
  std::optional<std::string> status;
  auto query = net::query_from(request, net::query_required("state", state),
                               net::query_required("request_token", request_token),
                               net::query_optional("status", status));
  if (!query) co_return std::move(query.error());

  // The generation returned here ties the later install to this login, since other requests may
  // touch the store while the exchange is awaited. `status` is passed as a view into the local
  // string, or as nothing when the query lacks it.
  auto generation = ctx.session->claim_login_state(
      state, request_token, status ? std::optional<std::string_view>(*status) : std::nullopt);
  if (!generation) co_return api_error_response(std::move(generation.error()));
  // Registered before the exchange, the first step that sends the token out.
  logging::register_secret(request_token);

  // A reference is enough: `ctx` is a by-value parameter and lives in the coroutine frame across
  // the awaits below.
  const auto& client = ctx.client;
  if (client.api_key().empty() || client.api_secret().empty()) {
    co_return api_error_response(ApiError::input("Configure Kite credentials first"));
  }
  auto session = co_await exchange_request_token(client, request_token);
  if (!session) co_return api_error_response(std::move(session.error()));

  // The generation and the session are copied into the lambda, so the worker thread does not
  // depend on this frame's locals.
  auto install = [store = ctx.session, g = *generation, s = *session] {
    return store->install_kite_session(g, s);
  };
  auto installed = co_await rt::spawn_blocking(std::move(install));
  if (!installed) co_return api_error_response(std::move(installed.error()));
  log_route_event("Kite login completed", "login");
  if (ctx.start_master_refresh) ctx.start_master_refresh();
  net::Response page;
  page.status = 200;
  page.headers.set("Content-Type", "text/html; charset=utf-8");
  page.body = std::string(kKiteCallbackPage);
  co_return page;
}

// Revokes at Kite first and clears locally afterwards. If the revocation fails, the handler
// returns early with the local session and the pins untouched, so the logout can be repeated with
// the same token.
rt::Task<net::Response> kite_logout_handler(KiteAuthContext ctx) {
  auto token = ctx.session->session_access_token();
  bool removed = false;
  if (token) {
    auto revoked = co_await revoke_access_token(ctx.client, token->access_token);
    if (!revoked) co_return api_error_response(std::move(revoked.error()));
    // The generation read together with the token goes along, so that the store can tell the
    // revoked session from one installed during the await. If the token was read at generation 4
    // and a new login has since made it 5, the call still names 4.
    auto clear_if_current = [store = ctx.session, g = token->generation] {
      return store->clear_kite_session_if_current(g);
    };
    auto cleared = co_await rt::spawn_blocking(std::move(clear_if_current));
    if (!cleared) co_return api_error_response(std::move(cleared.error()));
    removed = *cleared;
  } else {
    // With no access token there is nothing to revoke, but the store is still told to clear. This
    // call yields a plain bool, so there is no error to unpack.
    auto clear = [store = ctx.session] { return store->clear_kite_session(); };
    removed = co_await rt::spawn_blocking(std::move(clear));
  }
  // Done before `removed` is tested, so the pins are reset even when the reply is the storage
  // error.
  if (ctx.reset_pins) ctx.reset_pins();
  if (!removed) {
    co_return api_error_response(
        ApiError::storage("Logged out, but unable to remove the saved Kite session"));
  }
  log_route_event("Kite session cleared", "logout");
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  co_return net::Response::json(200, body);
}

// Yields nothing when the state lacks the session store or the client, as one made by
// `new_zerodha_state` alone does. Both callbacks capture a copy of the state, which shares its
// parts by reference count, so they stay usable after the caller's state is gone.
std::optional<KiteAuthContext> kite_auth_context(const app::ZerodhaState& state) {
  if (!state.kite_session || !state.kite_client) return std::nullopt;
  // The refresh runs as a task of the back end's group with its own copy of the state.
  auto refresh = [state]() {
    // A state without an executor has nowhere to run the refresh, so the callback then does
    // nothing.
    if (state.executor) market::spawn_master_auto_refresh(state, state.executor);
  };
  auto reset = [state]() { market::reset_pins(state); };
  return KiteAuthContext{state.settings.api_key, state.settings.api_secret, state.kite_session,
                         *state.kite_client,     std::move(reset),          std::move(refresh)};
}

namespace {

// A coroutine rather than a plain response, so that both branches of the conditionals below have
// the same task type.
rt::Task<net::Response> kite_link_unavailable() {
  co_return api_error_response(ApiError::storage("Kite session unavailable"));
}

}  // namespace

// Binds the handlers to the names the route table looks up. The context is derived from the state
// on each request, so a missing Kite link is answered with the storage error instead of being
// dereferenced.
void add_kite_auth_handlers(lib::RouteHandlers& handlers) {
  handlers.set("kite_auth_status_handler", [](app::ZerodhaState state, net::Request) {
    auto ctx = kite_auth_context(state);
    return ctx ? kite_auth_status_handler(std::move(*ctx)) : kite_link_unavailable();
  });
  handlers.set("kite_login_handler", [](app::ZerodhaState state, net::Request) {
    auto ctx = kite_auth_context(state);
    return ctx ? kite_login_handler(std::move(*ctx)) : kite_link_unavailable();
  });
  handlers.set("kite_callback_handler", [](app::ZerodhaState state, net::Request request) {
    auto ctx = kite_auth_context(state);
    return ctx ? kite_callback_handler(std::move(*ctx), std::move(request))
               : kite_link_unavailable();
  });
  handlers.set("kite_logout_handler", [](app::ZerodhaState state, net::Request) {
    auto ctx = kite_auth_context(state);
    return ctx ? kite_logout_handler(std::move(*ctx)) : kite_link_unavailable();
  });
}

// Same names, but the caller supplies the context. `context` runs once per request and returns a
// value, not an optional, so this overload has no unavailable branch; the function must be
// callable and fill in a non-null session store. Each lambda keeps its own copy of it.
void add_kite_auth_handlers(lib::RouteHandlers& handlers,
                            std::function<KiteAuthContext(const app::ZerodhaState&)> context) {
  // Plain lambdas: the context is built at once and handed to the coroutine as a parameter.
  handlers.set("kite_auth_status_handler", [context](app::ZerodhaState state, net::Request) {
    return kite_auth_status_handler(context(state));
  });
  handlers.set("kite_login_handler", [context](app::ZerodhaState state, net::Request) {
    return kite_login_handler(context(state));
  });
  handlers.set("kite_callback_handler", [context](app::ZerodhaState state, net::Request request) {
    return kite_callback_handler(context(state), std::move(request));
  });
  handlers.set("kite_logout_handler", [context](app::ZerodhaState state, net::Request) {
    return kite_logout_handler(context(state));
  });
}

}  // namespace zerodha_backend::auth
