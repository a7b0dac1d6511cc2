#include "quennovar-backend/src/api/front_router.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/cors.h"
#include "foundation/src/net/router.h"
#include "platform/scheme.h"
#include "quennovar-backend/src/api/pipeline.h"
#include "quennovar-backend/src/api/relay.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quennovar_backend::api {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

net::CorsOptions front_cors_options() {
  net::CorsOptions cors;
  cors.allowed_origins = front_allowed_origins();
  cors.allowed_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  cors.allowed_headers = {"content-type", "x-halvex-session"};
  cors.preflight = net::CorsOptions::Preflight::AnyOptions;
  return cors;
}

// The CORS layer, leaving one Vary field on each reply even when the back end's own CORS layer
// already named the same fields.
rt::Task<net::Response> cors_with_one_vary(net::Middleware cors, net::Request request,
                                           net::Handler next) {
  net::Response res = co_await cors(std::move(request), std::move(next));
  const auto vary = res.headers.get_all("Vary");
  if (vary.size() > 1 &&
      std::all_of(vary.begin(), vary.end(), [](std::string_view v) { return v == kVary; })) {
    res.headers.set("Vary", std::string(kVary));
  }
  co_return res;
}

net::Middleware front_cors() {
  return [cors = net::cors(front_cors_options())](net::Request request, net::Handler next) {
    return cors_with_one_vary(cors, std::move(request), std::move(next));
  };
}

// The event sockets carry the account's orders and positions: their upgrades pass the same
// local-origin rule as every REST request, so a page of another site cannot open them with a
// token it has come by.
rt::Task<net::Response> upgrade_if_local(net::Handler upgrade, net::Request request) {
  if (!net::local_origin_allowed(request, front_allowed_origins()) ||
      !net::local_host_allowed(request)) {
    co_return front_error_response(403, "Local terminal origin required");
  }
  co_return co_await upgrade(std::move(request));
}

// Not a coroutine lambda: the check runs in a coroutine that owns its copy of the handler.
net::Handler local_socket(net::Handler upgrade) {
  return [upgrade = std::move(upgrade)](net::Request request) {
    return upgrade_if_local(upgrade, std::move(request));
  };
}

}  // namespace

std::vector<std::string> front_allowed_origins() {
  static const std::vector<std::string> fixed = [] {
    const std::string scheme(platform::kAppScheme);
    return std::vector<std::string>{
        scheme + "://localhost",
        "http://" + scheme + ".localhost",
        "https://" + scheme + ".localhost",
        "http://localhost:3001",
        "http://127.0.0.1:3001",
    };
  }();
  return platform::with_served_page_origins(fixed);
}

void add_front_cors_fields(std::optional<std::string_view> origin, net::Response& r) {
  const auto allowed = front_allowed_origins();
  if (origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) {
    r.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  }
  r.headers.add("Vary", std::string(kVary));
}

net::Response front_error_response(int status, std::string_view text) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = false;
  body["error"] = std::string(text);
  return net::Response::json(status, body);
}

rt::Task<net::Response> capabilities_handler() {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["order_execution"] = true;
  body["automation"] = true;
  body["charts"] = true;
  body["updates_enabled"] = false;
  co_return net::Response::json(200, body);
}

net::Handler build_front_router(adapters::BrokerKind kind, net::Handler broker_router,
                                FrontSocketState sockets) {
  FrontApiState api{sockets.cancel, kind};
  net::Router router;
  router.get("/api/capabilities", [](net::Request) { return capabilities_handler(); });
  router.get("/ws/market", local_socket(market_socket_handler(sockets)));
  router.get("/ws/trading", local_socket(trading_socket_handler(sockets)));
  router.fallback(std::move(broker_router));
  // Outside in: CORS, the pipeline, then the route table. The pipeline wraps the dispatch as a
  // whole, so its rewrites of the path are routed afresh.
  net::Handler inner = router.handler();
  net::Handler piped = net::wrap(
      [api](net::Request request, net::Handler next) {
        return forward_to_active_broker(api, std::move(request), std::move(next));
      },
      std::move(inner));
  return net::wrap(front_cors(), std::move(piped));
}

net::Handler build_front_router(adapters::BrokerKind kind, net::Handler broker_router,
                                adapters::EventSender market_events,
                                adapters::EventSender trading_events,
                                adapters::SnapshotProvider snapshot_provider,
                                rt::CancellationToken cancel) {
  FrontSocketState sockets{std::move(market_events), std::move(trading_events),
                           std::move(snapshot_provider), std::move(cancel), RelayOptions{}};
  return build_front_router(kind, std::move(broker_router), std::move(sockets));
}

}  // namespace quennovar_backend::api
