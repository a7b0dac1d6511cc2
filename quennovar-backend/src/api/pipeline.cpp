#include "quennovar-backend/src/api/pipeline.h"

#include "foundation/src/json/json.h"
#include "quennovar-backend/src/api/orders.h"
#include "quennovar-backend/src/api/shaping.h"

#include <nlohmann/json.hpp>

namespace quennovar_backend::api {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using adapters::BrokerKind;

namespace {

constexpr std::string_view kJsonType = "application/json";

bool is_json_reply(const net::Response& reply) {
  const auto type = reply.headers.get("content-type");
  return type && type->size() >= 16 && type->starts_with(kJsonType);
}

// Step 5: the order body read, checked, normalised and written back compact.
std::optional<net::Response> prepare_order_body(const FrontApiState& state, std::string_view path,
                                                net::Request& request) {
  if (request.body.size() > kMaxOrderBodyBytes)
    return front_error_response(400, kOrderTooLargeText);
  auto parsed = foundation::json::parse_ordered(request.body);
  if (!parsed) return front_error_response(400, kInvalidOrderJsonText);
  nlohmann::ordered_json& body = *parsed;
  if (body.is_object()) {
    auto client = body.find("client_id");
    if (client != body.end() && !client->is_null()) return front_error_response(400, kClientIdText);
  }
  if (auto normalized = normalize_orders(state.kind, path, body); !normalized) {
    return front_error_response(400, normalized.error());
  }
  request.body = foundation::json::write(body);
  request.headers.remove("content-length");
  return std::nullopt;
}

// A reply body shaped: parsed, rewritten by the rules and written back in the member order the
// back end wrote (nullopt: not JSON).
std::optional<std::string> shaped_body(BrokerKind kind, std::string_view path,
                                       std::string_view method, bool is_session,
                                       std::string_view body) {
  auto parsed = foundation::json::parse_ordered(body);
  if (!parsed) return std::nullopt;
  shape_response(kind, path, method, is_session, *parsed);
  return foundation::json::write(*parsed);
}

}  // namespace

std::string_view session_status_route(BrokerKind kind) noexcept {
  switch (kind) {
    case BrokerKind::Zerodha:
      return "/api/auth/kite/status";
    case BrokerKind::Kotak:
      return "/api/auth/kotak/status";
    case BrokerKind::Dhan:
      return "/api/auth/dhan/status";
    case BrokerKind::Fyers:
      return "/api/auth/fyers/status";
  }
  return "/api/auth/kite/status";
}

bool is_order_request(std::string_view method, std::string_view path) noexcept {
  return method == "POST" && (path == "/api/trading/orders" || path == "/api/trading/margin" ||
                              path.ends_with("/modify"));
}

rt::Task<net::Response> forward_to_active_broker(FrontApiState state, net::Request request,
                                                 net::Handler next) {
  if (state.cancel.is_cancelled()) co_return front_error_response(503, kStoppingText);

  const std::string path(request.path());
  const std::string method = request.method;
  const bool is_session = path == "/api/session";
  if (is_session) {
    request.set_target(std::string(session_status_route(state.kind)));
  } else if (state.kind == BrokerKind::Kotak && path == "/api/market/master/progress") {
    request.set_target("/api/market/master/status");
  }

  if (is_order_request(method, path)) {
    if (auto refusal = prepare_order_body(state, path, request)) co_return std::move(*refusal);
  }

  net::Response reply = co_await next(std::move(request));

  // Upgrade replies are never buffered: the connection is handed to the socket session.
  if (path.starts_with("/ws/")) co_return reply;

  // The back end hands its reply over whole; an oversized one is dropped before anything reads it.
  if (reply.body.size() > kMaxReplyBodyBytes) {
    co_return front_error_response(502, kUnreadableReplyText);
  }
  // Only a reply that a rule rewrites is parsed; every other one goes back byte for byte.
  const bool success = reply.status >= 200 && reply.status <= 299;
  if (!success || !is_json_reply(reply) || !needs_shaping(state.kind, path, method, is_session)) {
    co_return reply;
  }

  std::optional<std::string> shaped;
  if (reply.body.size() <= kInlineShapingBytes) {
    shaped = shaped_body(state.kind, path, method, is_session, reply.body);
  } else {
    // A large document is parsed and written on the blocking pool, not on the I/O threads that
    // serve every other connection.
    auto job = [kind = state.kind, path, method, is_session, body = std::move(reply.body)] {
      return shaped_body(kind, path, method, is_session, body);
    };
    shaped = co_await rt::spawn_blocking(std::move(job));
  }
  if (!shaped) co_return front_error_response(502, kInvalidReplyText);
  reply.body = std::move(*shaped);
  reply.headers.remove("content-length");
  co_return reply;
}

}  // namespace quennovar_backend::api
