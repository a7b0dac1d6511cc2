/*
 * Assembles the back end's router from smaller ones: build_kotak_router mounts the market, trading
 * and socket routers under their prefixes, then lays the CORS middleware over the result. The
 * trading routes pass through a table of rows; kotak_route_table registers the rows in order and
 * collects each path's methods on the way, so the 405 answers come from the same rows as the
 * routes. Handlers reach the application state through copies captured in their closures, so they
 * do not depend on the building functions still running.
 */
#include "revud-iri-diradad/src/app/router.h"

#include "revud-iri-diradad/src/market/routes/router.h"
#include "revud-iri-diradad/src/market/routes/status.h"
#include "revud-iri-diradad/src/trading/payoff/payoff.h"
#include "revud-iri-diradad/src/trading/positions/positions.h"
#include "revud-iri-diradad/src/trading/routes/account.h"
#include "revud-iri-diradad/src/trading/routes/orders.h"
#include "revud-iri-diradad/src/trading/routes/place_orders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace revud_iri_diradad::app {

namespace rt = foundation::runtime;
namespace net = foundation::net;

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Answers a preflight itself without calling next, so no route sees it; any other request runs
// through next first and gets its headers on the way back. Both parameters are taken by value
// because the coroutine has to own them while it is suspended.
rt::Task<net::Response> cors(net::Request request, net::Handler next) {
  // Both conditions are needed: an OPTIONS request without that header is no preflight and goes on
  // to the routes, where a path of the route table answers it with 405.
  if (request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method")) {
    auto preflight = net::Response::empty(200);
    preflight.headers.set("Access-Control-Allow-Origin", "*");
    preflight.headers.set("Access-Control-Allow-Methods", "*");
    preflight.headers.set("Access-Control-Allow-Headers", "*");
    preflight.headers.add("Vary", std::string(kVary));
    co_return preflight;
  }
  // The request is moved away here, so its method and headers must be examined before this line.
  auto response = co_await next(std::move(request));
  // Applied to whatever next returns, a 405 included, so that browser scripts can read error
  // replies as well.
  response.headers.set("Access-Control-Allow-Origin", "*");
  response.headers.set("Access-Control-Expose-Headers", "*");
  response.headers.add("Vary", std::string(kVary));
  co_return response;
}

// Methods in the order an Allow field names them; others follow in their own order.
constexpr std::array<std::string_view, 6> kMethodOrder = {"GET", "HEAD",  "POST",
                                                          "PUT", "PATCH", "DELETE"};

// Gives the index in kMethodOrder: GET is 0, PATCH is 4. A method that is not listed gets 6, the
// array's size, and so sorts behind DELETE.
std::size_t method_rank(std::string_view method) {
  return static_cast<std::size_t>(std::find(kMethodOrder.begin(), kMethodOrder.end(), method) -
                                  kMethodOrder.begin());
}

// Works on its own copy of the list. For {"POST", "GET", "DELETE"} it appends HEAD, sorts, and
// returns "GET, HEAD, POST, DELETE".
std::string allow_value(std::vector<std::string> methods) {
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
      std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
    methods.emplace_back("HEAD");  // served by the GET handler
  }
  // The sort must be stable: unlisted methods all share rank 6, and only stability keeps them in
  // registration order.
  std::stable_sort(methods.begin(), methods.end(),
                   [](const auto& a, const auto& b) { return method_rank(a) < method_rank(b); });
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

rt::Task<net::Response> method_not_allowed(std::string allow, net::Request) {
  auto response = net::Response::empty(405);
  response.headers.set("Allow", allow);
  co_return response;
}

}  // namespace

rt::Task<net::Response> kotak_health_handler() {
  co_return net::Response::json(200, nlohmann::json{{"success", true}});
}

// Needs two passes, because a path's catch-all must know all its methods: /orders gets POST, GET
// and DELETE from three separate rows.
net::Router kotak_route_table(std::vector<KotakRoute> routes) {
  net::Router r;
  // Each path with its methods, in the order the paths first appear.
  std::vector<std::pair<std::string, std::vector<std::string>>> paths;
  for (auto& route : routes) {
    // Paths are compared as text, so two patterns that differ only in a parameter's name count as
    // two paths.
    auto known = std::find_if(paths.begin(), paths.end(),
                              [&](const auto& p) { return p.first == route.path; });
    if (known == paths.end()) {
      paths.emplace_back(route.path, std::vector<std::string>{});
      // emplace_back may have moved the elements to new storage, so the iterator is taken afresh.
      known = std::prev(paths.end());
    }
    auto& methods = known->second;
    // A repeated method is named once in Allow, although its row is still registered below.
    if (std::find(methods.begin(), methods.end(), route.method) == methods.end()) {
      methods.push_back(route.method);
    }
    r.route(route.method, route.path, std::move(route.handler));
  }
  // Every other method of a known path: 405 naming the path's methods, HEAD with GET.
  for (auto& [path, methods] : paths) {
    // The Allow text is built once, while the router is set up, and each request copies it into
    // the coroutine's own parameter.
    r.any(path, [allow = allow_value(std::move(methods))](net::Request request) {
      return method_not_allowed(allow, std::move(request));
    });
  }
  return r;
}

net::Router kotak_trading_router(lib::SharedKotakAppState state) {
  namespace tp = trading::positions;
  namespace tr = trading::routes;
  // The outer lambda refers to state only while the table is being built; the closure it returns
  // holds its own copy and may outlive this function.
  const auto with_request = [&state](auto handler) -> net::Handler {
    return [state, handler](net::Request request) { return handler(state, std::move(request)); };
  };
  // Drops the request, so a handler that needs a path parameter or the body has to go through
  // with_request instead.
  const auto without_request = [&state](auto handler) -> net::Handler {
    return [state, handler](net::Request) { return handler(state); };
  };
  // The table in registration order; the 405 answers follow from it.
  std::vector<KotakRoute> table = {
      {"GET", "/health", without_request(tr::kotak_trading_health_handler)},
      {"GET", "/account", without_request(tr::kotak_account_handler)},
      {"GET", "/balance", without_request(tr::kotak_balance_handler)},
      {"POST", "/orders", with_request(tr::kotak_place_orders_handler)},
      {"GET", "/orders", without_request(tr::kotak_orders_handler)},
      {"DELETE", "/orders", without_request(tr::kotak_cancel_all_orders_handler)},
      {"GET", "/orders/:id", with_request(tr::kotak_order_handler)},
      {"POST", "/orders/:id/modify", with_request(tr::kotak_modify_order_handler)},
      {"POST", "/orders/:id/cancel", with_request(tr::kotak_cancel_order_handler)},
      {"GET", "/orders/:id/history", with_request(tr::kotak_order_history_handler)},
      {"GET", "/trades", without_request(tp::kotak_trades_handler)},
      {"GET", "/positions", without_request(tp::kotak_positions_handler)},
      {"GET", "/positions/local", without_request(tp::kotak_local_positions_handler)},
      {"GET", "/holdings", without_request(tp::kotak_holdings_handler)},
      {"POST", "/margin", with_request(tr::kotak_margin_handler)},
      {"POST", "/positions/exit", with_request(tr::kotak_exit_positions_handler)},
      {"GET", "/payoff", trading::payoff::kotak_payoff_route(state)},
  };
  return kotak_route_table(std::move(table));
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
  // Laid on once everything is mounted. Without it, a preflight to /api/trading/orders would end
  // in the route table's 405.
  router.layer(kotak_cors_layer());
  return router;
}

}  // namespace revud_iri_diradad::app
