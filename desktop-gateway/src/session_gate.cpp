#include "desktop-gateway/src/session_gate.h"

#include "foundation/src/net/url.h"

namespace desktop_gateway {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

bool token_matches(std::string_view presented, std::string_view token) {
  return foundation::crypto::constant_time_equal(presented, token);
}

// Step 3 of the gate: a GET of a /ws/ path is judged by its query alone.
std::optional<net::Response> admit_socket_query(const SessionGateState& state,
                                                net::Request& request) {
  const auto query = request.query();
  if (!query) return net::Response::empty(401);
  bool matched = false;
  for (const auto& [name, value] : net::parse_query(*query)) {
    if (name == kSessionQueryName && token_matches(value, state.token)) {
      matched = true;
      break;
    }
  }
  if (!matched) return net::Response::empty(401);
  // Drop the whole query: the socket routes never see query parameters.
  std::string path(request.path());
  if (!is_uri_path(path)) return net::Response::empty(400);
  request.set_target(std::move(path));
  return std::nullopt;
}

}  // namespace

bool is_uri_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

std::optional<net::Response> admit_session(const SessionGateState& state, net::Request& request) {
  if (request.method == "OPTIONS") return std::nullopt;
  const std::string_view path = request.path();
  if (state.allow_kite_callback && request.method == "GET" && path == kKiteCallbackPath) {
    return std::nullopt;
  }
  if (request.method == "GET" && path.starts_with("/ws/")) {
    if (auto refusal = admit_socket_query(state, request)) return refusal;
  } else {
    const auto presented = request.headers.get(kSessionHeader);
    if (!presented || !token_matches(*presented, state.token)) return net::Response::empty(401);
  }
  request.headers.remove(kSessionHeader);
  return std::nullopt;
}

rt::Task<net::Response> check_session(SessionGateState state, net::Request request,
                                      net::Handler next) {
  if (auto refusal = admit_session(state, request)) co_return std::move(*refusal);
  co_return co_await next(std::move(request));
}

net::Middleware session_gate(SessionGateState state) {
  return [state = std::move(state)](net::Request request, net::Handler next) {
    return check_session(state, std::move(request), std::move(next));
  };
}

std::expected<std::string, foundation::crypto::Error> new_session_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    auto uuid = foundation::crypto::Uuid::random_v4();
    if (!uuid) return std::unexpected(uuid.error());
    token += uuid->to_hex();
  }
  return token;
}

}  // namespace desktop_gateway
