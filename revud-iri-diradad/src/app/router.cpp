#include "revud-iri-diradad/src/app/router.h"

#include "revud-iri-diradad/src/market/routes/router.h"
#include "revud-iri-diradad/src/market/routes/status.h"
#include "revud-iri-diradad/src/trading/payoff/payoff.h"
#include "revud-iri-diradad/src/trading/positions/positions.h"
#include "revud-iri-diradad/src/trading/routes/account.h"
#include "revud-iri-diradad/src/trading/routes/place_orders.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::app {

namespace rt = foundation::runtime;
namespace net = foundation::net;

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

rt::Task<net::Response> cors(net::Request request, net::Handler next) {
  if (request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method")) {
    auto preflight = net::Response::empty(200);
    preflight.headers.set("Access-Control-Allow-Origin", "*");
    preflight.headers.set("Access-Control-Allow-Methods", "*");
    preflight.headers.set("Access-Control-Allow-Headers", "*");
    preflight.headers.add("Vary", std::string(kVary));
    co_return preflight;
  }
  auto response = co_await next(std::move(request));
  response.headers.set("Access-Control-Allow-Origin", "*");
  response.headers.set("Access-Control-Expose-Headers", "*");
  response.headers.add("Vary", std::string(kVary));
  co_return response;
}

}  // namespace

rt::Task<net::Response> kotak_health_handler() {
  co_return net::Response::json(200, nlohmann::json{{"success", true}});
}

net::Router kotak_trading_router(lib::SharedKotakAppState state) {
  namespace tp = trading::positions;
  namespace tr = trading::routes;
  net::Router r;
  r.get("/health", [state](net::Request) { return tr::kotak_trading_health_handler(state); });
  r.get("/account", [state](net::Request) { return tr::kotak_account_handler(state); });
  r.get("/balance", [state](net::Request) { return tr::kotak_balance_handler(state); });
  r.get("/trades", [state](net::Request) { return tp::kotak_trades_handler(state); });
  r.get("/positions", [state](net::Request) { return tp::kotak_positions_handler(state); });
  r.get("/positions/local",
        [state](net::Request) { return tp::kotak_local_positions_handler(state); });
  r.get("/holdings", [state](net::Request) { return tp::kotak_holdings_handler(state); });
  r.post("/margin", [state](net::Request request) {
    return tr::kotak_margin_handler(state, std::move(request));
  });
  r.post("/orders",
         [state](net::Request q) { return tr::kotak_place_orders_handler(state, std::move(q)); });
  r.post("/positions/exit",
         [state](net::Request q) { return tr::kotak_exit_positions_handler(state, std::move(q)); });
  r.get("/payoff", trading::payoff::kotak_payoff_route(std::move(state)));
  return r;
}

net::Middleware kotak_cors_layer() {
  return [](net::Request request, net::Handler next) {
    return cors(std::move(request), std::move(next));
  };
}

net::Router build_kotak_router(lib::SharedKotakAppState state,
                               websocket::server::KotakSocketOptions sockets) {
  net::Router sockets_router;
  sockets_router.get("/market", websocket::server::kotak_market_socket_handler(state, sockets));
  sockets_router.get("/trading", websocket::server::kotak_trading_socket_handler(state, sockets));

  net::Router router;
  router.get("/health", [](net::Request) { return kotak_health_handler(); });
  router.get("/api/auth/kotak/status",
             [state](net::Request) { return market::routes::kotak_auth_status_handler(state); });
  router.nest("/api/market", market::routes::kotak_market_router(state));
  router.nest("/api/trading", kotak_trading_router(state));
  router.nest("/ws", std::move(sockets_router));
  router.layer(kotak_cors_layer());
  return router;
}

}  // namespace revud_iri_diradad::app
