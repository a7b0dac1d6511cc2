// revud_iri_diradad::app router: the Kotak back end's HTTP router.
//
// Routes, in registration order: GET /health ({"success": true}, before and after sign-in
// alike), GET /api/auth/kotak/status (market/routes/status.h), /api/market (the market routes,
// market/routes/router.h) and /api/trading (the trading routes) nested, and GET
// /ws/market and /ws/trading (websocket/server.h) nested under /ws. Over all of them lies a
// permissive CORS layer: `Access-Control-Allow-Origin`, `-Allow-Methods`, `-Allow-Headers` and
// `-Expose-Headers` are each "*", credentials are not allowed, no max-age is sent, and `Vary`
// names origin, access-control-request-method and access-control-request-headers; an OPTIONS
// request carrying `Access-Control-Request-Method` is answered by the layer itself.
//
// Because that layer and the routes check no session, the router is never bound on a listener
// of its own: the front door serves it behind its session gate, so `api_host`, `ws_host` and the
// two ports of the configuration stay unused.
//
// Thread safety: the returned router's handler may be called from any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/router.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/websocket/server.h"

#include <string>
#include <vector>

namespace revud_iri_diradad::app {

// 200 {"success": true}; reads no state.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_health_handler();

// One row of a route table: method, path pattern, handler.
struct KotakRoute {
  std::string method;
  std::string path;
  foundation::net::Handler handler;
};

// A router of `routes`, registered in their order, that answers every other method of a known
// path with 405, no body and an `Allow` field naming the path's methods in the order GET, HEAD,
// POST, PUT, PATCH, DELETE (then any other, as registered), HEAD listed wherever GET is (the GET
// handler serves it). Paths it does not know are left to the router it is nested in.
[[nodiscard]] foundation::net::Router kotak_route_table(std::vector<KotakRoute> routes);

// The routes under /api/trading, as a kotak_route_table: health, account, balance, the order
// book with cancel-all, one order with modify, cancel and history, trades, positions, local
// positions, holdings, margin and payoff; no layer, no fallback, no state of its own.
[[nodiscard]] foundation::net::Router kotak_trading_router(lib::SharedKotakAppState state);

// The permissive CORS layer described at the top.
[[nodiscard]] foundation::net::Middleware kotak_cors_layer();

[[nodiscard]] foundation::net::Router build_kotak_router(
    lib::SharedKotakAppState state, websocket::server::KotakSocketOptions sockets = {});

}  // namespace revud_iri_diradad::app
