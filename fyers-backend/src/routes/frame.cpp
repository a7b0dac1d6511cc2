/*
 * Takes each HTTP request from the router to the function that answers it. The dispatcher first
 * serves the login, status and health paths, then requires a session, matches method and path to a
 * route, and packs the request into a context that the route's coroutine owns. Routes listed as
 * detached run as a named task of the state's task set, the others directly inside the request. In
 * both cases the request waits for the outcome.
 */
#include "fyers-backend/src/routes/frame.h"

#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/batch.h"
#include "fyers-backend/src/market/catalog_load.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/routes/account.h"
#include "fyers-backend/src/routes/charts.h"
#include "fyers-backend/src/routes/login.h"
#include "fyers-backend/src/routes/margin.h"
#include "fyers-backend/src/routes/market.h"
#include "fyers-backend/src/routes/modify.h"
#include "fyers-backend/src/routes/positions_refresh.h"
#include "fyers-backend/src/routes/trading.h"
#include "fyers-backend/src/state/book.h"

#include "broker-core/src/orders/send.h"
#include "broker-core/src/routes/market_routes.h"
#include "foundation/src/net/router.h"

#include <array>
#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
namespace br = broker_core::routes;
using nlohmann::json;

namespace {

using R = FyersRoute;

// A route is chosen by method and path together: "/api/trading/orders" lists orders on GET, places
// them on POST and cancels all on DELETE. Paths with a variable part cannot stand here; they are
// matched in fyers_match_route.
constexpr std::array kExactRoutes{
    br::ExactRoute<R>{"GET", "/api/market/status", R::MarketStatus},
    br::ExactRoute<R>{"GET", "/api/market/health", R::MarketStatus},
    br::ExactRoute<R>{"GET", "/api/market/quotes", R::Quotes},
    br::ExactRoute<R>{"GET", "/api/trading/health", R::TradingHealth},
    br::ExactRoute<R>{"GET", "/api/trading/orders", R::Orders},
    br::ExactRoute<R>{"GET", "/api/trading/trades", R::Trades},
    br::ExactRoute<R>{"GET", "/api/trading/payoff", R::Payoff},
    br::ExactRoute<R>{"GET", "/api/trading/account", R::Account},
    br::ExactRoute<R>{"GET", "/api/trading/balance", R::Balance},
    br::ExactRoute<R>{"GET", "/api/trading/holdings", R::Holdings},
    br::ExactRoute<R>{"GET", "/api/trading/positions", R::Positions},
    br::ExactRoute<R>{"GET", "/api/market/option-chain", R::OptionChain},
    br::ExactRoute<R>{"GET", "/api/market/master/status", R::MasterStatus},
    br::ExactRoute<R>{"GET", "/api/market/subscriptions", R::Subscriptions},
    br::ExactRoute<R>{"GET", "/api/market/master/strikes", R::MasterStrikes},
    br::ExactRoute<R>{"GET", "/api/market/master/progress", R::MasterProgress},
    br::ExactRoute<R>{"GET", "/api/market/master/expiries", R::MasterExpiries},
    br::ExactRoute<R>{"GET", "/api/trading/positions/local", R::LocalPositions},
    br::ExactRoute<R>{"GET", "/api/market/chart/instruments", R::ChartInstruments},
    br::ExactRoute<R>{"GET", "/api/market/master/underlyings", R::MasterUnderlyings},
    br::ExactRoute<R>{"GET", "/api/market/option-chain/contracts", R::OptionChainContracts},
    br::ExactRoute<R>{"POST", "/api/market/pins", R::Pins},
    br::ExactRoute<R>{"POST", "/api/trading/orders", R::PlaceOrders},
    br::ExactRoute<R>{"POST", "/api/trading/margin", R::Margin},
    br::ExactRoute<R>{"POST", "/api/market/subscriptions", R::ReplaceSubscriptions},
    br::ExactRoute<R>{"POST", "/api/market/master/generate", R::MasterGenerate},
    br::ExactRoute<R>{"POST", "/api/trading/positions/refresh", R::RefreshPositions},
    br::ExactRoute<R>{"POST", "/api/market/option-chain/select", R::OptionChainSelect},
    br::ExactRoute<R>{"DELETE", "/api/trading/orders", R::CancelAllOrders},
};

struct PrefixRoute {
  std::string_view prefix;
  R route;
};

// Tried for GET only. All text after the prefix becomes the parameter, so
// "/api/market/chart/ohlc/123" yields "123". It may be empty or contain further slashes; checking
// it is left to the route.
constexpr std::array kPrefixRoutes{
    PrefixRoute{"/api/market/chart/ohlc/", R::ChartCandles},
    PrefixRoute{"/api/market/chart/ticks/", R::ChartTicks},
};

R order_route(br::OrderRoute route) {
  switch (route) {
    case br::OrderRoute::Cancel:
      return R::CancelOrder;
    case br::OrderRoute::Modify:
      return R::ModifyOrder;
    case br::OrderRoute::History:
      // History leaves the switch for the return below, which also gives the function a result for
      // a value outside the enumerators.
      break;
  }
  return R::OrderHistory;
}

// What a route gets besides the state. Not an aggregate: GCC 12 copies an aggregate coroutine
// argument bit by bit.
struct FyersRouteContext {
  // Looks redundant but must stay: without it the type would be an aggregate again.
  FyersRouteContext() {}
  std::shared_ptr<state::FyersState> state;
  std::string method;
  std::string path;
  QueryMap query;
  json body;
  // The dispatcher's copy; its secrets are wiped when the context goes.
  state::FyersSession session;
  // The variable part of the path, such as a chart token, a CPR index or an order id; empty for
  // routes matched by their exact path.
  std::string parameter;
};

// The context is taken by value, so it lives in this coroutine's frame until the route ends, the
// session copy included. Awaited routes get their arguments moved out of it, since they may
// outlast the expression that calls them; routes that answer at once borrow from it.
rt::Task<RouteOutcome> run_route(R route, FyersRouteContext context) {
  switch (route) {
    case R::Account:
      co_return fyers_account(*context.state);
    case R::Balance:
      co_return co_await fyers_balance(std::move(context.state));
    case R::Holdings:
      co_return co_await fyers_holdings(std::move(context.state));
    case R::Trades:
      co_return co_await fyers_trades(std::move(context.state));
    case R::RefreshPositions:
      co_return co_await fyers_positions_refresh(std::move(context.state), std::move(context.body));
    case R::Orders:
      co_return co_await fyers_order_book_route(std::move(context.state));
    case R::Positions:
      co_return co_await fyers_positions_route(std::move(context.state));
    case R::LocalPositions:
      co_return state::fyers_positions_reply(*context.state);
    case R::TradingHealth:
      co_return fyers_trading_health(*context.state);
    case R::Payoff:
      co_return fyers_payoff_route(*context.state, context.query);
    case R::PlaceOrders:
      co_return co_await execution::fyers_place_order_batch(std::move(context.state),
                                                            std::move(context.body));
    case R::CancelAllOrders:
      co_return co_await fyers_cancel_all_route(std::move(context.state));
    case R::CancelOrder:
      co_return co_await fyers_cancel_order_route(std::move(context.state),
                                                  std::move(context.parameter));
    case R::OrderHistory:
      co_return co_await fyers_order_history(std::move(context.state),
                                             std::move(context.parameter));
    case R::MarketStatus:
      co_return fyers_market_status(*context.state);
    case R::MasterStatus:
      co_return fyers_master_status(*context.state);
    case R::MasterProgress:
      co_return fyers_master_progress(*context.state);
    case R::MasterGenerate:
      co_return co_await market::fyers_load_catalog(std::move(context.state));
    case R::MasterUnderlyings:
      co_return br::master_underlyings_reply();
    case R::MasterExpiries:
      co_return fyers_master_expiries(*context.state, context.query);
    case R::MasterStrikes:
      co_return fyers_master_strikes(*context.state, context.query);
    case R::Subscriptions:
      co_return fyers_subscriptions(*context.state);
    case R::ReplaceSubscriptions:
      co_return fyers_replace_subscriptions(*context.state, context.body);
    case R::Pins:
      co_return fyers_pins(*context.state, context.body);
    case R::OptionChain:
      co_return market::fyers_option_chain_overview(*context.state);
    case R::OptionChainSelect:
      co_return co_await fyers_option_chain_select(std::move(context.state),
                                                   std::move(context.body));
    case R::OptionChainContracts:
      co_return fyers_option_chain_contracts(*context.state, context.query);
    case R::Quotes:
      co_return co_await fyers_quotes(std::move(context.state), std::move(context.query));
    case R::ChartInstruments:
      co_return fyers_chart_instruments(*context.state);
    case R::ChartCandles:
      co_return co_await fyers_chart_candles(std::move(context.state), std::move(context.parameter),
                                             std::move(context.query));
    // Both read recorded series through one function. The straddle route is matched without a
    // parameter, so it passes an empty token, which the true flag makes irrelevant.
    case R::ChartTicks:
    case R::StraddleHistory:
      co_return co_await fyers_recorded_history(
          std::move(context.state), std::move(context.parameter), std::move(context.query),
          route == R::StraddleHistory);
    case R::Cpr:
      co_return co_await fyers_cpr(std::move(context.state), std::move(context.parameter));
    case R::ModifyOrder:
      co_return co_await fyers_modify_order(std::move(context.state), std::move(context.parameter),
                                            std::move(context.body));
    case R::Margin:
      co_return co_await fyers_margin_estimate(std::move(context.state), std::move(context.body));
    // A route without a case above is answered by an error naming the method and path, so a new
    // enumerator compiles without a handler and shows up only when it is requested.
    default:
      co_return std::unexpected(
          br::route_not_available_text("Fyers", context.method, context.path));
  }
}

// The name of a detached route's task: its method and path, never its query or body.
std::string task_name(const FyersRouteContext& context) {
  // Must be called while the context still holds its strings, before it is moved into the route.
  return "route " + context.method + " " + context.path;
}

}  // namespace

// Tries the exact table, then the GET prefixes and the two special GET paths, and last broker
// core's order patterns, which see whatever method is left. The first match wins, so a path in the
// exact table never reaches the later steps. No match gives nullopt, which the dispatcher reports
// as an unknown endpoint.
std::optional<FyersRouteMatch> fyers_match_route(std::string_view method, std::string_view path) {
  if (auto exact = br::match_exact_route<R>(kExactRoutes, method, path)) {
    return FyersRouteMatch{*exact, {}};
  }
  if (method == "GET") {
    for (const auto& prefix : kPrefixRoutes) {
      if (path.starts_with(prefix.prefix)) {
        return FyersRouteMatch{prefix.route, std::string(path.substr(prefix.prefix.size()))};
      }
    }
    if (path == "/api/market/atm-straddle/history") return FyersRouteMatch{R::StraddleHistory, {}};
    if (path.starts_with("/api/market/cpr/")) {
      // sizeof counts the literal's terminating zero, hence the minus one: 17 - 1 = 16 characters
      // are cut, and "/api/market/cpr/NIFTY" leaves "NIFTY".
      return FyersRouteMatch{R::Cpr, std::string(path.substr(sizeof("/api/market/cpr/") - 1))};
    }
  }
  auto order = br::match_order_route(method, path);
  if (!order) return std::nullopt;
  return FyersRouteMatch{order_route(order->route), std::move(order->order_id)};
}

// Lists the routes that place, change or cancel orders, refresh positions or load the catalog. A
// route not named here runs inside its request, so a new one that must run as a task of its own
// has to be added.
bool fyers_route_is_detached(FyersRoute route) {
  switch (route) {
    case R::PlaceOrders:
    case R::CancelAllOrders:
    case R::CancelOrder:
    case R::ModifyOrder:
    case R::RefreshPositions:
    case R::MasterGenerate:
      return true;
    default:
      return false;
  }
}

rt::Task<RouteOutcome> fyers_run_detached_route(std::shared_ptr<state::FyersState> state,
                                                std::string name, rt::Task<RouteOutcome> route) {
  // The result has two layers: the outer one says whether the task delivered an outcome at all,
  // the inner one is the route's own reply or error. Only a missing outer result becomes the
  // interrupted text; a route's error is passed on as it is.
  auto done = co_await broker_core::orders::run_mutation_task(state->tasks, std::move(name),
                                                              std::move(route));
  if (!done) co_return std::unexpected(std::string(kFyersRouteInterrupted));
  co_return std::move(*done);
}

// The order of the steps shows in the replies: without a session even an unknown path gets the
// session error, because matching comes afterwards.
rt::Task<RouteOutcome> dispatch_fyers_request(std::shared_ptr<state::FyersState> state,
                                              std::string method, std::string path, QueryMap query,
                                              json body) {
  // These paths are answered before the session is asked for; a login could not start if it needed
  // one.
  if (method == "GET") {
    if (path == "/api/session" || path == "/api/auth/fyers/status") {
      co_return co_await fyers_session_status(std::move(state));
    }
    if (path == "/api/auth/fyers/login") co_return co_await fyers_login(std::move(state));
    if (path == "/api/auth/fyers/callback") {
      co_return co_await fyers_login_callback(std::move(state), std::move(query));
    }
    if (path == "/health") co_return json{{"broker", "fyers"}, {"success", true}};
  }
  if (method == "POST" && path == "/api/auth/fyers/logout") {
    co_return co_await fyers_logout(std::move(state));
  }
  // The state is copied because it is still needed for the context and, for a detached route, for
  // its task set.
  auto session = co_await client::fyers_current_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Matching has to come before the path is moved into the context; the parameter is a string of
  // its own and survives that move.
  auto matched = fyers_match_route(method, path);
  if (!matched) co_return std::unexpected("Unknown endpoint: " + path);
  FyersRouteContext context;
  context.state = state;
  context.method = std::move(method);
  context.path = std::move(path);
  context.query = std::move(query);
  context.body = std::move(body);
  context.session = std::move(*session);
  context.parameter = std::move(matched->parameter);
  if (fyers_route_is_detached(matched->route)) {
    // Built in a statement of its own: the order in which call arguments are evaluated is
    // unspecified, so inside the call below the context could already have been moved from.
    std::string name = task_name(context);
    co_return co_await fyers_run_detached_route(std::move(state), std::move(name),
                                                run_route(matched->route, std::move(context)));
  }
  co_return co_await run_route(matched->route, std::move(context));
}

// Request parsing and reply writing are left to broker core's local API helper, which gets the
// dispatcher as a callback taking the parsed method, path, query and body.
rt::Task<foundation::net::Response> handle_fyers_request(std::shared_ptr<state::FyersState> state,
                                                         foundation::net::Request request) {
  return br::serve_local_api_request(
      std::move(request),
      [state = std::move(state)](std::string method, std::string path, QueryMap query, json body) {
        // The captured pointer is copied, so the dispatcher's coroutine holds a share of the state
        // and does not depend on the lambda still being there.
        return dispatch_fyers_request(state, std::move(method), std::move(path), std::move(query),
                                      std::move(body));
      });
}

foundation::net::Handler fyers_router(std::shared_ptr<state::FyersState> state) {
  // No path is registered with the router itself; every request falls through to the one handler,
  // so all path decisions stay in the dispatcher. The lambda copies its state pointer for each
  // request and can therefore be called again and again.
  return foundation::net::Router()
      .fallback([state = std::move(state)](foundation::net::Request request) {
        return handle_fyers_request(state, std::move(request));
      })
      .handler();
}

}  // namespace fyers_backend::routes
