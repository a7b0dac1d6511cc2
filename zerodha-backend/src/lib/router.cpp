/*
 * Builds the back end's local HTTP API from one constant table, whose rows tie a method and path
 * to a handler name. The builder looks each name up in a handler set that the auth, market and
 * trading modules fill; a row without a handler is still registered and answers 501, so the set of
 * paths stays the same. The guard and CORS share one origin list but read it at different times:
 * the guard on each request, CORS once while the router is built. The shell's page origins must
 * therefore be set before the build for CORS to accept them.
 */
#include "zerodha-backend/src/lib/router.h"

#include "foundation/src/net/cors.h"
#include "foundation/src/net/url.h"
#include "platform/scheme.h"
#include "zerodha-backend/src/auth/routes.h"
#include "zerodha-backend/src/logging/http/request_log.h"
#include "zerodha-backend/src/market/chain_routes.h"
#include "zerodha-backend/src/market/chart_routes.h"
#include "zerodha-backend/src/market/master_routes.h"
#include "zerodha-backend/src/trading/routes.h"

#include <nlohmann/json.hpp>

#include <array>

namespace zerodha_backend::lib {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

// Must equal the callback row's path in the table below; if the two differ, the browser's return
// from the login page loses its exemption in origin_check.
constexpr std::string_view kCallbackPath = "/api/auth/kite/callback";

// The third column is a lookup key, not a checked reference: a misspelt name still compiles, and
// its route then answers 501. One path may have several rows, as `/api/trading/orders` has for
// GET, POST and DELETE.
constexpr std::array kRoutes{
    RouteSpec{"GET", "/health", "zerodha_health_handler", "Health"},
    RouteSpec{"GET", "/api/auth/kite/status", "kite_auth_status_handler", "Kite login"},
    RouteSpec{"POST", "/api/auth/kite/login", "kite_login_handler", "Kite login"},
    RouteSpec{"GET", "/api/auth/kite/callback", "kite_callback_handler", "Kite login"},
    RouteSpec{"POST", "/api/auth/kite/logout", "kite_logout_handler", "Kite login"},
    RouteSpec{"GET", "/api/market/master/status", "zerodha_master_status_handler",
              "Instrument master"},
    RouteSpec{"GET", "/api/market/master/progress", "zerodha_master_progress_handler",
              "Instrument master"},
    RouteSpec{"POST", "/api/market/master/generate", "zerodha_master_generate_handler",
              "Instrument master"},
    RouteSpec{"GET", "/api/market/master/underlyings", "zerodha_master_underlyings_handler",
              "Instrument master"},
    RouteSpec{"GET", "/api/market/master/expiries", "zerodha_master_expiries_handler",
              "Instrument master"},
    RouteSpec{"GET", "/api/market/master/strikes", "zerodha_master_strikes_handler",
              "Instrument master"},
    RouteSpec{"GET", "/api/market/status", "zerodha_market_status_handler", "Market status"},
    RouteSpec{"GET", "/api/market/subscriptions", "zerodha_get_subscriptions_handler",
              "Option-chain subscriptions"},
    RouteSpec{"POST", "/api/market/subscriptions", "zerodha_replace_subscriptions_handler",
              "Option-chain subscriptions"},
    RouteSpec{"POST", "/api/market/pins", "zerodha_pins_handler", "Chart pins"},
    RouteSpec{"GET", "/api/market/chart/ohlc/:token", "zerodha_chart_ohlc_handler",
              "Chart history"},
    RouteSpec{"GET", "/api/market/chart/instruments", "zerodha_chart_instruments_handler",
              "Chart instruments"},
    RouteSpec{"GET", "/api/market/quotes", "zerodha_quotes_handler", "Quotes"},
    RouteSpec{"GET", "/api/market/chart/ticks/:token", "zerodha_chart_ticks_handler",
              "Chart history"},
    RouteSpec{"GET", "/api/market/atm-straddle/history", "zerodha_atm_straddle_history_handler",
              "ATM straddle history"},
    RouteSpec{"GET", "/api/market/cpr/:index", "zerodha_cpr_handler", "CPR levels"},
    RouteSpec{"GET", "/api/market/option-chain", "zerodha_option_chain_handler", "Option chain"},
    RouteSpec{"GET", "/api/market/option-chain/contracts", "zerodha_option_chain_contracts_handler",
              "Option chain"},
    RouteSpec{"POST", "/api/market/option-chain/select", "zerodha_option_chain_select_handler",
              "Option chain"},
    RouteSpec{"GET", "/ws/market", "zerodha_market_socket_handler", "Market stream"},
    RouteSpec{"GET", "/ws/trading", "zerodha_trading_socket_handler", "Trading stream"},
    RouteSpec{"GET", "/api/trading/positions", "zerodha_positions_handler", "Positions"},
    RouteSpec{"GET", "/api/trading/positions/local", "zerodha_local_positions_handler",
              "Positions"},
    RouteSpec{"POST", "/api/trading/positions/refresh", "zerodha_refresh_positions_handler",
              "Positions"},
    RouteSpec{"GET", "/api/trading/orders", "zerodha_orders_handler", "Orders"},
    RouteSpec{"POST", "/api/trading/orders", "place_order_batch", "Order placement"},
    RouteSpec{"DELETE", "/api/trading/orders", "zerodha_cancel_all_orders_handler",
              "Order cancellation"},
    RouteSpec{"POST", "/api/trading/orders/:id/cancel", "zerodha_cancel_order_handler",
              "Order cancellation"},
    RouteSpec{"POST", "/api/trading/orders/:id/modify", "zerodha_modify_order_handler",
              "Order modification"},
    RouteSpec{"GET", "/api/trading/orders/:id/history", "zerodha_order_history_handler",
              "Order history"},
    RouteSpec{"GET", "/api/trading/trades", "zerodha_trades_handler", "Trades"},
    RouteSpec{"GET", "/api/trading/account", "zerodha_account_handler", "Account"},
    RouteSpec{"GET", "/api/trading/holdings", "zerodha_holdings_handler", "Holdings"},
    RouteSpec{"GET", "/api/trading/payoff", "zerodha_payoff_handler", "Payoff"},
    RouteSpec{"POST", "/api/trading/margin", "zerodha_margin_handler", "Margin estimate"},
    RouteSpec{"GET", "/api/trading/balance", "zerodha_balance_handler", "Balance"},
    RouteSpec{"GET", "/api/trading/health", "zerodha_trading_health_handler", "Trading health"},
    RouteSpec{"GET", "/api/capabilities", "zerodha_capabilities_handler", "Capabilities"},
};

// The house's local-origin rule, but for the browser's return from the Kite login page to the
// callback, which carries no origin.
bool origin_check(const net::Request& request) {
  // Both conditions are needed: a callback request that does carry a readable origin goes through
  // the ordinary rule, and so does a request without one to another path.
  if (!net::has_readable_origin(request) && request.path() == kCallbackPath) return true;
  return net::local_origin_allowed(request, allowed_local_origins());
}

// Takes the reply by value, so the coroutine frame owns it and does not depend on the closure that
// started it.
rt::Task<net::Response> reply_with(net::Response reply) {
  co_return reply;
}

// The reply is built once, when the route is made, and copied for each request. `service` is read
// only during this call and need not outlive it.
net::Handler unavailable(std::string_view service) {
  // Not a coroutine lambda: the reply is made by a coroutine that owns its copy.
  return
      [reply = service_unavailable_response(service)](net::Request) { return reply_with(reply); };
}

}  // namespace

net::Response service_unavailable_response(std::string_view service) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(service) + " is not available in this build";
  // Written as JSON null, so the key is present in the body.
  body["error_type"] = nullptr;
  body["success"] = false;
  return net::Response::json(501, body);
}

// The span points into a constant with static storage, so it stays valid for the life of the
// program.
std::span<const RouteSpec> zerodha_route_table() {
  return kRoutes;
}

// A later call with the same name replaces the earlier handler, so a caller can start from the
// defaults and swap single entries. Setting an empty handler turns that route into a 501.
RouteHandlers& RouteHandlers::set(std::string_view name, StateHandler handler) {
  handlers_.insert_or_assign(std::string(name), std::move(handler));
  return *this;
}

const StateHandler* RouteHandlers::find(std::string_view name) const {
  auto it = handlers_.find(name);
  // An empty function counts as not set; calling it would throw std::bad_function_call. The
  // pointer leads into the map: adding other names leaves it valid, but it must not outlive this
  // set.
  return it == handlers_.end() || !it->second ? nullptr : &it->second;
}

// The modules add to the same set in turn, so if two used one name, the later would win. The names
// they use must match the table's third column, since an unmatched handler is never routed.
RouteHandlers default_route_handlers() {
  RouteHandlers h;
  h.set("zerodha_health_handler", zerodha_health_handler);
  h.set("zerodha_capabilities_handler", zerodha_capabilities_handler);
  auth::add_kite_auth_handlers(h);
  market::add_master_handlers(h);
  market::add_chain_handlers(h);
  market::add_chart_handlers(h);
  trading::add_trading_handlers(h);
  return h;
}

std::vector<std::string> allowed_local_origins() {
  // Built on the first call and then reused; initialisation of a local static is thread-safe, so
  // concurrent requests may arrive here first. With a scheme of `app`, the derived entries are the
  // host app.localhost over http and over https, and localhost under `app` itself.
  static const std::vector<std::string> fixed = [] {
    const std::string scheme(platform::kAppScheme);
    return std::vector<std::string>{
        "http://localhost:3001",           "http://127.0.0.1:3001",
        "http://" + scheme + ".localhost", "https://" + scheme + ".localhost",
        scheme + "://localhost",
    };
  }();
  // Merged in on each call and not stored in `fixed`, so the guard asks the platform for the
  // shell's page origins on every request.
  return platform::with_served_page_origins(fixed);
}

bool is_local_request(const net::Request& request) {
  // Both checks run, so a refused origin never skips the host check (and the reverse).
  const bool origin_ok = origin_check(request);
  const bool host_ok = net::local_host_allowed(request);
  return origin_ok && host_ok;
}

rt::Task<net::Response> require_local_origin(net::Request request, net::Handler next) {
  // The check reads the request before it is moved into `next`; after the move its fields must not
  // be read here.
  if (is_local_request(request)) co_return co_await next(std::move(request));
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "Local terminal origin required";
  body["success"] = false;
  co_return net::Response::json(403, body);
}

// Uses neither the state nor the request, so a 200 shows that the router answers, not that a Kite
// login exists.
rt::Task<net::Response> zerodha_health_handler(app::ZerodhaState, net::Request) {
  co_return net::Response::json(200, nlohmann::json{{"success", true}});
}

// The flags are constants and do not follow the handler set: registering or dropping a handler
// leaves them unchanged, so they have to be edited by hand.
rt::Task<net::Response> zerodha_capabilities_handler(app::ZerodhaState, net::Request) {
  co_return net::Response::json(200, nlohmann::json{{"automation", true},
                                                    {"charts", true},
                                                    {"order_execution", true},
                                                    {"updates_enabled", false}});
}

net::Router build_zerodha_router(app::ZerodhaState state) {
  return build_zerodha_router(std::move(state), default_route_handlers());
}

net::Router build_zerodha_router(app::ZerodhaState state, const RouteHandlers& handlers) {
  net::Router router;
  for (const auto& spec : kRoutes) {
    net::Handler h;
    if (const StateHandler* found = handlers.find(spec.handler)) {
      // Holds copies of the state and the handler, so `handlers` may be destroyed once the router
      // is built; the one-argument overload relies on this, as it passes a temporary. The lambda
      // is no coroutine: it hands both values on and returns the handler's task.
      h = [state, handler = *found](net::Request request) {
        return handler(state, std::move(request));
      };
    } else {
      h = unavailable(spec.service);
    }
    router.route(spec.method, spec.path, std::move(h));
  }

  net::CorsOptions cors;
  cors.allowed_origins = allowed_local_origins();
  cors.allowed_methods = {"GET", "POST", "PUT", "DELETE"};
  // A browser refuses to send a cross-origin request with a header that the preflight reply does
  // not allow, so a new custom request header has to be added here as well.
  cors.allowed_headers = {"content-type", "x-halvex-session"};
  cors.preflight = net::CorsOptions::Preflight::WithRequestMethod;

  // Inside to outside: guard, request log, CORS.
  router.layer(require_local_origin);
  // Sits outside the guard so that its 403 refusals pass through the log too; adding it before the
  // guard would leave them out.
  router.layer(logging::http::log_http_request);
  router.layer(net::cors(std::move(cors)));
  return router;
}

}  // namespace zerodha_backend::lib
