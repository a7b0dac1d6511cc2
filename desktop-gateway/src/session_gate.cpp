#include "desktop-gateway/src/session_gate.h"

#include "foundation/src/net/url.h"

namespace desktop_gateway {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

bool token_matches(std::string_view presented, std::string_view token) {
  return foundation::crypto::constant_time_equal(presented, token);
}

// Every copy of the credential a request carries: the session headers' values, then the
// query's `session` values (decoded).
struct Credentials {
  std::vector<std::string> headers;
  std::vector<std::string> queried;
  bool has_query = false;
};

Credentials credentials_of(const net::Request& request) {
  Credentials c;
  for (auto v : request.headers.get_all(kSessionHeader)) c.headers.emplace_back(v);
  if (const auto query = request.query()) {
    c.has_query = true;
    for (auto& [name, value] : net::parse_query(*query)) {
      if (name == kSessionQueryName) c.queried.push_back(std::move(value));
    }
  }
  return c;
}

// The page sends its credential once. A request with two copies that differ is refused whichever
// copy is right: a gate that picked one of them could be steered by whatever added the other.
bool copies_agree(const Credentials& c) {
  const std::string* first = nullptr;
  for (const auto* list : {&c.headers, &c.queried}) {
    for (const auto& v : *list) {
      if (!first) {
        first = &v;
      } else if (v != *first) {
        return false;
      }
    }
  }
  return true;
}

// A GET of a /ws/ path is judged by its query alone.
std::optional<net::Response> admit_socket_query(const SessionGateState& state, const Credentials& c,
                                                net::Request& request) {
  if (!c.has_query) return net::Response::empty(401);
  if (c.queried.empty() || !token_matches(c.queried.front(), state.token)) {
    return net::Response::empty(401);
  }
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
  const Credentials credentials = credentials_of(request);
  if (!copies_agree(credentials)) return net::Response::empty(401);
  if (request.method == "GET" && path.starts_with("/ws/")) {
    if (auto refusal = admit_socket_query(state, credentials, request)) return refusal;
  } else if (credentials.headers.empty() ||
             !token_matches(credentials.headers.front(), state.token)) {
    return net::Response::empty(401);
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
