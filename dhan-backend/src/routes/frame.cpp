/*
 * Maps a method and path to a route and runs it for one local API request. handle_dhan_request
 * passes the parsed request to dispatch_dhan_request, which answers the session-free paths, then
 * gathers the session, the catalog size and the match into one DhanRouteContext. run_route takes
 * over that context and either builds the reply at once or awaits the route's coroutine. Matching
 * is plain text work on a constant table, so the shared state in play is the DhanState that
 * concurrent requests hold together.
 */
#include "dhan-backend/src/routes/frame.h"

#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/routes/catalog.h"
#include "dhan-backend/src/routes/charts.h"
#include "dhan-backend/src/routes/market.h"
#include "dhan-backend/src/routes/status.h"
#include "dhan-backend/src/routes/trading.h"
#include "dhan-backend/src/state/reconcile.h"

#include <array>
#include <utility>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;

namespace {

namespace br = broker_core::routes;

// Rows match on method and path together, so /api/trading/orders stands here three times, for GET,
// POST and DELETE, while two paths share MarketStatus. Routes that carry a parameter are absent
// and come from dhan_match_route, as does the straddle history. A new fixed path needs its row
// here, an enumerator and a case in run_route; without the case the request ends in the unknown
// endpoint text.
constexpr std::array kExactRoutes{
    br::ExactRoute<DhanRoute>{"GET", "/api/market/status", DhanRoute::MarketStatus},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/health", DhanRoute::MarketStatus},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/health", DhanRoute::TradingHealth},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/master/status", DhanRoute::MasterStatus},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/master/progress", DhanRoute::MasterProgress},
    br::ExactRoute<DhanRoute>{"POST", "/api/market/master/generate", DhanRoute::MasterGenerate},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/master/underlyings",
                              DhanRoute::MasterUnderlyings},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/master/expiries", DhanRoute::MasterExpiries},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/master/strikes", DhanRoute::MasterStrikes},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/chart/instruments", DhanRoute::ChartInstruments},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/option-chain/contracts",
                              DhanRoute::OptionChainContracts},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/subscriptions", DhanRoute::Subscriptions},
    br::ExactRoute<DhanRoute>{"POST", "/api/market/subscriptions", DhanRoute::ReplaceSubscriptions},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/option-chain", DhanRoute::OptionChain},
    br::ExactRoute<DhanRoute>{"POST", "/api/market/option-chain/select",
                              DhanRoute::OptionChainSelect},
    br::ExactRoute<DhanRoute>{"POST", "/api/market/pins", DhanRoute::Pins},
    br::ExactRoute<DhanRoute>{"GET", "/api/market/quotes", DhanRoute::Quotes},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/account", DhanRoute::Account},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/balance", DhanRoute::Balance},
    br::ExactRoute<DhanRoute>{"POST", "/api/trading/margin", DhanRoute::Margin},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/orders", DhanRoute::Orders},
    br::ExactRoute<DhanRoute>{"POST", "/api/trading/orders", DhanRoute::PlaceOrders},
    br::ExactRoute<DhanRoute>{"DELETE", "/api/trading/orders", DhanRoute::CancelAllOrders},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/positions", DhanRoute::Positions},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/positions/local", DhanRoute::LocalPositions},
    br::ExactRoute<DhanRoute>{"POST", "/api/trading/positions/refresh",
                              DhanRoute::RefreshPositions},
    br::ExactRoute<DhanRoute>{"GET", "/api/trading/payoff", DhanRoute::Payoff},
};

// Relies on npos + 1 wrapping to 0, so a path with no "/" comes back whole.
// "/api/market/cpr/NIFTY" gives "NIFTY", "/api/market/cpr/a/b" gives "b", and a trailing "/" gives
// an empty text.
std::string last_segment(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// The segment is an owned copy, not a view, because the dispatcher moves the path into the context
// while the match is still in use.
DhanRouteMatch with_last_segment(DhanRoute route, std::string_view path) {
  return DhanRouteMatch{route, last_segment(path)};
}

// History leaves the switch and shares the final return, so the function also has a result for a
// value outside the enumerators.
DhanRoute order_route(br::OrderRoute route) {
  switch (route) {
    case br::OrderRoute::Cancel:
      return DhanRoute::CancelOrder;
    case br::OrderRoute::Modify:
      return DhanRoute::ModifyOrder;
    case br::OrderRoute::History:
      break;
  }
  return DhanRoute::OrderHistory;
}

// Owns the context in its coroutine frame. Routes that finish at once at most borrow it or its
// state, which stays valid until co_return; routes that wait get it moved in, so the session copy
// travels with them and nothing here may read the context after the move. The switch has no
// default, which lets a compiler warn about an enumerator without a case.
rt::Task<br::DetailedRouteOutcome> run_route(DhanRoute route, DhanRouteContext context) {
  switch (route) {
    case DhanRoute::MarketStatus:
      co_return dhan_market_status(context);
    case DhanRoute::TradingHealth:
      co_return dhan_trading_health(*context.state);
    case DhanRoute::MasterStatus:
      co_return dhan_master_status(context);
    case DhanRoute::MasterProgress:
      co_return dhan_master_progress(*context.state);
    case DhanRoute::MasterGenerate:
      co_return co_await dhan_master_generate(std::move(context));
    case DhanRoute::MasterUnderlyings:
      co_return dhan_master_underlyings();
    case DhanRoute::MasterExpiries:
      co_return dhan_master_expiries(context);
    case DhanRoute::MasterStrikes:
      co_return dhan_master_strikes(context);
    case DhanRoute::ChartInstruments:
      co_return dhan_chart_instruments(*context.state);
    case DhanRoute::OptionChainContracts:
      co_return dhan_option_chain_contracts(context);
    case DhanRoute::Subscriptions:
      co_return dhan_subscriptions(*context.state);
    case DhanRoute::ReplaceSubscriptions:
      co_return dhan_replace_subscriptions(context);
    case DhanRoute::OptionChain:
      co_return market::dhan_option_chain_view(*context.state);
    case DhanRoute::OptionChainSelect:
      co_return co_await dhan_option_chain_select(std::move(context));
    case DhanRoute::Pins:
      co_return dhan_pins(context);
    case DhanRoute::Quotes:
      co_return co_await dhan_quotes(std::move(context));
    case DhanRoute::ChartCandles:
      co_return co_await dhan_chart_candles(std::move(context));
    case DhanRoute::ChartTicks:
      // The flag picks the series: false reads the instrument's ticks, true the straddle's points.
      co_return co_await dhan_recorded_history(std::move(context), false);
    case DhanRoute::StraddleHistory:
      co_return co_await dhan_recorded_history(std::move(context), true);
    case DhanRoute::Cpr:
      co_return co_await dhan_cpr(std::move(context));
    case DhanRoute::Account:
      co_return dhan_account_reply(*context.state);
    case DhanRoute::Balance:
      co_return co_await dhan_balance(std::move(context));
    case DhanRoute::Margin:
      co_return co_await dhan_margin(std::move(context));
    case DhanRoute::PlaceOrders:
      co_return co_await dhan_place_orders_route(std::move(context));
    case DhanRoute::CancelAllOrders:
      co_return co_await dhan_cancel_all_route(std::move(context));
    case DhanRoute::CancelOrder:
      co_return co_await dhan_cancel_order_route(std::move(context));
    case DhanRoute::Orders:
      co_return co_await dhan_orders_route(std::move(context));
    case DhanRoute::Positions:
      co_return co_await dhan_positions_route(std::move(context));
    case DhanRoute::LocalPositions:
      co_return state::dhan_positions_reply(*context.state);
    case DhanRoute::ModifyOrder:
      co_return co_await dhan_modify_order_route(std::move(context));
    case DhanRoute::OrderHistory:
      co_return co_await dhan_order_history_route(std::move(context));
    case DhanRoute::RefreshPositions:
      co_return co_await dhan_refresh_positions_route(std::move(context));
    case DhanRoute::Payoff:
      co_return co_await dhan_payoff_route(std::move(context));
  }
  // Each case above returns, so no route has moved the context when this line reads its path.
  co_return std::unexpected("Unknown endpoint: " + context.path);
}

}  // namespace

std::optional<DhanRouteMatch> dhan_match_route(std::string_view method, std::string_view path) {
  // A match from the table leaves the parameter empty; a route that needs one has to be matched
  // further down.
  if (auto exact = br::match_exact_route<DhanRoute>(kExactRoutes, method, path)) {
    return DhanRouteMatch{*exact, {}};
  }
  // A GET that fits none of these prefixes is not refused here but goes on to the order routes,
  // which see the other methods too.
  if (method == "GET") {
    if (path.starts_with("/api/market/chart/ohlc/")) {
      return with_last_segment(DhanRoute::ChartCandles, path);
    }
    if (path.starts_with("/api/market/chart/ticks/") ||
        path == "/api/market/atm-straddle/history") {
      // Both kinds share this branch and the ending tells them apart. For the straddle the
      // parameter is just the word "history", since its underlying and expiry come from the query.
      return with_last_segment(
          path.ends_with("/history") ? DhanRoute::StraddleHistory : DhanRoute::ChartTicks, path);
    }
    if (path.starts_with("/api/market/cpr/")) return with_last_segment(DhanRoute::Cpr, path);
  }
  auto order = br::match_order_route(method, path);
  if (!order) return std::nullopt;
  return DhanRouteMatch{order_route(order->route), std::move(order->order_id)};
}

// The arguments are taken by value because the coroutine may resume after the caller's temporaries
// are gone.
rt::Task<br::DetailedRouteOutcome> dispatch_dhan_request(lib::SharedDhanState state,
                                                         std::string method, std::string path,
                                                         QueryMap query, nlohmann::json body) {
  // Only GET is let through without a session: a POST to /health goes on to the session check and
  // then to matching.
  if (method == "GET") {
    if (path == "/health") co_return dhan_health_reply();
    if (path == "/api/session" || path == "/api/auth/dhan/status") {
      co_return co_await dhan_session_status(state);
    }
  }
  // This step and the catalog size below use the state through its pointer, so both must come
  // before the state is moved into the context.
  auto session = co_await client::dhan_current_session(state->client);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::size_t catalog_size = lib::dhan_catalog_size(*state);
  // Matching reads the method and path as views and the refusal quotes the path, so both steps
  // must precede the moves below.
  auto matched = dhan_match_route(method, path);
  if (!matched) co_return std::unexpected("Unknown endpoint: " + path);
  DhanRouteContext context;
  context.state = std::move(state);
  context.method = std::move(method);
  context.path = std::move(path);
  context.query = std::move(query);
  context.body = std::move(body);
  context.session = std::move(*session);
  context.catalog_size = catalog_size;
  context.parameter = std::move(matched->parameter);
  co_return co_await run_route(matched->route, std::move(context));
}

// Not a coroutine itself: it returns the task of broker core's entry, which calls the lambda with
// the parsed request.
rt::Task<foundation::net::Response> handle_dhan_request(lib::SharedDhanState state,
                                                        foundation::net::Request request) {
  return br::serve_local_api_request(
      std::move(request), [state = std::move(state)](std::string method, std::string path,
                                                     QueryMap query, nlohmann::json body) {
        // The lambda is not mutable, so the captured state is copied rather than moved here. The
        // dispatcher thus keeps the state alive through its own argument and does not depend on
        // the lambda's lifetime.
        return dispatch_dhan_request(state, std::move(method), std::move(path), std::move(query),
                                     std::move(body));
      });
}

}  // namespace dhan_backend::routes
