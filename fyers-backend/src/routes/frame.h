// fyers_backend::routes frame: the one catch-all handler of the Fyers router, which answers the
// whole local API while Fyers is the active broker.
//
// `handle_fyers_request` is broker core's local API entry (broker-core/src/routes/local_api.h:
// the query map, the 2 MiB body limit, JSON null for an empty body, the status of an error text)
// over `dispatch_fyers_request`:
//   1. without a session: GET /api/session and /api/auth/fyers/status, GET
//      /api/auth/fyers/login and /api/auth/fyers/callback, GET /health, POST
//      /api/auth/fyers/logout (routes/login.h);
//   2. the current session, whose absence answers every other request, an unknown path too, with
//      the session text (503); the route works with that copy;
//   3. the exact routes by method, then the prefix routes (candles, ticks, the straddle history,
//      CPR, then the order routes by suffix);
//   4. else "Unknown endpoint: <path>".
// A route whose work is not built yet answers "Fyers route <method> <path> is not available yet"
// (400); nothing is made up. The order mutations, the positions refresh and the catalog
// generation run as a named task of the back end's group and the request only awaits it, so a
// client that goes away never cuts one short between sending and recording; the stop of the
// back end bounds them.
//
// Thread safety: any number of requests may run at once; the frame keeps no state of its own.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "broker-core/src/routes/local_api.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

using broker_core::routes::QueryMap;
// A route's reply, or its error: a text, with the ids of the orders cancelled before it stopped
// when it is a cancel-all's.
using RouteOutcome = broker_core::routes::DetailedRouteOutcome;

enum class FyersRoute {
  MarketStatus,
  Quotes,
  TradingHealth,
  Orders,
  Trades,
  Payoff,
  Account,
  Balance,
  Holdings,
  Positions,
  OptionChain,
  MasterStatus,
  Subscriptions,
  MasterStrikes,
  MasterProgress,
  MasterExpiries,
  LocalPositions,
  ChartInstruments,
  MasterUnderlyings,
  OptionChainContracts,
  Pins,
  PlaceOrders,
  Margin,
  ReplaceSubscriptions,
  MasterGenerate,
  RefreshPositions,
  OptionChainSelect,
  CancelAllOrders,
  ChartCandles,
  ChartTicks,
  StraddleHistory,
  Cpr,
  CancelOrder,
  ModifyOrder,
  OrderHistory,
};

// A matched route and its parameter: the order id of the three order routes (as it stands), the
// rest of the path after the prefix for the candle, tick and CPR routes, else empty.
struct FyersRouteMatch {
  FyersRoute route;
  std::string parameter;
  friend bool operator==(const FyersRouteMatch&, const FyersRouteMatch&) = default;
};

// Steps 3 of the dispatcher.
[[nodiscard]] std::optional<FyersRouteMatch> fyers_match_route(std::string_view method,
                                                               std::string_view path);

// Whether the route runs detached in the back end's group (see the top).
[[nodiscard]] bool fyers_route_is_detached(FyersRoute route);

inline constexpr std::string_view kFyersRouteInterrupted =
    "Fyers request was interrupted by the back end stopping; check orders and positions before "
    "retrying.";

// Runs `route` as the task `name` of the state's group and awaits it; the route goes on when the
// caller goes away. Error: kFyersRouteInterrupted when it did not run (the group is closed) or
// the stop deadline aborted it.
[[nodiscard]] foundation::runtime::Task<RouteOutcome> fyers_run_detached_route(
    std::shared_ptr<state::FyersState> state, std::string name,
    foundation::runtime::Task<RouteOutcome> route);

[[nodiscard]] foundation::runtime::Task<RouteOutcome> dispatch_fyers_request(
    std::shared_ptr<state::FyersState> state, std::string method, std::string path, QueryMap query,
    nlohmann::json body);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> handle_fyers_request(
    std::shared_ptr<state::FyersState> state, foundation::net::Request request);

// The Fyers router: every method and path to handle_fyers_request.
[[nodiscard]] foundation::net::Handler fyers_router(std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::routes
