// dhan_backend::routes frame: the one catch-all handler of the Dhan router, which answers the
// whole local API.
//
// `handle_dhan_request` is broker core's local API entry (broker-core/src/routes/local_api.h:
// the query map, the 2 MiB body limit, JSON null for an empty body, the status of an error text)
// over the dispatcher.
//
// `dispatch_dhan_request`: GET /health and GET /api/session (or /api/auth/dhan/status) first,
// with no session; then the current session (its copy wiped when the request ends), whose
// absence answers every other request, even an unknown path, with the session text (503); then
// the catalog size, read once under the catalog lock; then the exact routes (GET, POST and
// DELETE only) and the prefix routes (`dhan_match_route`); else "Unknown endpoint: <path>". The
// path is used as received: no percent decoding, no folding
// of a trailing "/". Routes whose work must outlive the request spawn it into the state's group.
//
// Thread safety: any number of requests may run at once; the frame keeps no state of its own.
#pragma once

#include "broker-core/src/routes/local_api.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dhan_backend::routes {

using broker_core::routes::query_text;
using broker_core::routes::QueryMap;

enum class DhanRoute {
  MarketStatus,
  TradingHealth,
  MasterStatus,
  MasterProgress,
  MasterGenerate,
  MasterUnderlyings,
  MasterExpiries,
  MasterStrikes,
  ChartInstruments,
  OptionChainContracts,
  Subscriptions,
  ReplaceSubscriptions,
  OptionChain,
  OptionChainSelect,
  Pins,
  Quotes,
  ChartCandles,
  ChartTicks,
  StraddleHistory,
  Cpr,
  Account,
  Balance,
  Margin,
  Orders,
  PlaceOrders,
  CancelAllOrders,
  CancelOrder,
  ModifyOrder,
  OrderHistory,
  Positions,
  LocalPositions,
  RefreshPositions,
  Payoff,
};

// A matched route and its parameter: the order id of the three order routes (as it stands, maybe
// empty or holding "/"), the last "/"-separated segment of the path for the chart and CPR routes,
// else empty.
struct DhanRouteMatch {
  DhanRoute route;
  std::string parameter;
  friend bool operator==(const DhanRouteMatch&, const DhanRouteMatch&) = default;
};

// Steps 4 and 5 of the dispatcher: the exact routes, then the prefix routes in their order.
[[nodiscard]] std::optional<DhanRouteMatch> dhan_match_route(std::string_view method,
                                                             std::string_view path);

// What a route gets besides the state.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanRouteContext {
  DhanRouteContext() {}
  lib::SharedDhanState state;
  std::string method;
  std::string path;
  QueryMap query;
  nlohmann::json body;
  // The dispatcher's copy; its token is wiped when the context is released.
  client::DhanSession session;
  std::size_t catalog_size = 0;
  std::string parameter;
};

// Errors are texts; a cancel-all's also names the orders it had cancelled (trading.h).
[[nodiscard]] foundation::runtime::Task<broker_core::routes::DetailedRouteOutcome>
dispatch_dhan_request(lib::SharedDhanState state, std::string method, std::string path,
                      QueryMap query, nlohmann::json body);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> handle_dhan_request(
    lib::SharedDhanState state, foundation::net::Request request);

}  // namespace dhan_backend::routes
