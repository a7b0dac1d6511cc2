// desktop_gateway session gate: the outermost layer of the local API server.
//
// A request is let in only when it carries the per-process session token: in the header
// `x-halvex-session`, or, for a GET of a `/ws/...` path (a browser cannot set headers on a
// WebSocket upgrade), in the query parameter `session`. The credential is stripped before the
// request goes further, so nothing behind the gate ever sees the token: the header is removed,
// and a `/ws/` URL loses its whole query. OPTIONS requests pass untouched (the CORS layer behind
// the gate answers them). Tokens are compared in constant time.
//
// A request that carries the credential more than once (session headers, `session` pairs of its
// query, or both) is judged only when every copy is the same text (after the query's decoding);
// two copies that differ are refused with 401, whichever of them is right.
//
// Refusals are bare replies: 401 (missing or wrong token) or 400 (a path that is not a valid URI
// path after the query was dropped), with no body and no fields, not even CORS ones.
//
// The gate keeps no state between requests: no counters, no lock-out, no logging.
//
// Thread safety: every function is pure apart from the request it rewrites; the middleware may
// be called from any number of tasks at once.
#pragma once

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/net/http.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_gateway {

inline constexpr std::string_view kSessionHeader = "x-halvex-session";
inline constexpr std::string_view kSessionQueryName = "session";
inline constexpr std::string_view kKiteCallbackPath = "/api/auth/kite/callback";

struct SessionGateState {
  // The token a caller must present (64 lower-case hexadecimal characters in the application).
  std::string token;
  // Lets a GET of exactly /api/auth/kite/callback through without a token. The desktop
  // application passes false: browser logins come back on the separate callback listener.
  bool allow_kite_callback = false;
};

// The gate's decision for `request`. Yields nullopt when the request may pass on (rewritten in
// place: the session header removed, the query of a `/ws/` URL dropped), or the refusal to send
// instead (401 or 400, empty).
[[nodiscard]] std::optional<foundation::net::Response> admit_session(
    const SessionGateState& state, foundation::net::Request& request);

// The middleware: answers the refusal itself, or calls `next` with the rewritten request and
// returns its reply unchanged.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> check_session(
    SessionGateState state, foundation::net::Request request, foundation::net::Handler next);

// `check_session` over `state` as a layer.
[[nodiscard]] foundation::net::Middleware session_gate(SessionGateState state);

// A fresh session token: the 32 hexadecimal digits of each of two random version-4 UUIDs, 64
// lower-case hexadecimal characters in all. Fails only when the system random source does.
[[nodiscard]] std::expected<std::string, foundation::crypto::Error> new_session_token();

// True when `path` can stand as the path of a request URI: it begins with '/' and holds no
// control byte, space, DEL or '#'.
[[nodiscard]] bool is_uri_path(std::string_view path) noexcept;

}  // namespace desktop_gateway
