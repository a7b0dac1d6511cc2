#include "dhan-backend/src/routes/frame.h"

#include "dhan-backend/src/routes/charts.h"
#include "dhan-backend/src/routes/status.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"

#include <array>
#include <utility>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;

namespace {

struct ExactRoute {
  std::string_view method;
  std::string_view path;
  DhanRoute route;
};

constexpr std::array kExactRoutes{
    ExactRoute{"GET", "/api/market/status", DhanRoute::MarketStatus},
    ExactRoute{"GET", "/api/market/health", DhanRoute::MarketStatus},
    ExactRoute{"GET", "/api/trading/health", DhanRoute::TradingHealth},
    ExactRoute{"GET", "/api/market/master/status", DhanRoute::MasterStatus},
    ExactRoute{"GET", "/api/market/master/progress", DhanRoute::MasterProgress},
    ExactRoute{"POST", "/api/market/master/generate", DhanRoute::MasterGenerate},
    ExactRoute{"GET", "/api/market/master/underlyings", DhanRoute::MasterUnderlyings},
    ExactRoute{"GET", "/api/market/master/expiries", DhanRoute::MasterExpiries},
    ExactRoute{"GET", "/api/market/master/strikes", DhanRoute::MasterStrikes},
    ExactRoute{"GET", "/api/market/chart/instruments", DhanRoute::ChartInstruments},
    ExactRoute{"GET", "/api/market/option-chain/contracts", DhanRoute::OptionChainContracts},
    ExactRoute{"GET", "/api/market/subscriptions", DhanRoute::Subscriptions},
    ExactRoute{"POST", "/api/market/subscriptions", DhanRoute::ReplaceSubscriptions},
    ExactRoute{"GET", "/api/market/option-chain", DhanRoute::OptionChain},
    ExactRoute{"POST", "/api/market/option-chain/select", DhanRoute::OptionChainSelect},
    ExactRoute{"POST", "/api/market/pins", DhanRoute::Pins},
    ExactRoute{"GET", "/api/market/quotes", DhanRoute::Quotes},
    ExactRoute{"GET", "/api/trading/account", DhanRoute::Account},
    ExactRoute{"GET", "/api/trading/balance", DhanRoute::Balance},
    ExactRoute{"POST", "/api/trading/margin", DhanRoute::Margin},
    ExactRoute{"GET", "/api/trading/orders", DhanRoute::Orders},
    ExactRoute{"POST", "/api/trading/orders", DhanRoute::PlaceOrders},
    ExactRoute{"DELETE", "/api/trading/orders", DhanRoute::CancelAllOrders},
    ExactRoute{"GET", "/api/trading/positions", DhanRoute::Positions},
    ExactRoute{"GET", "/api/trading/positions/local", DhanRoute::LocalPositions},
    ExactRoute{"POST", "/api/trading/positions/refresh", DhanRoute::RefreshPositions},
    ExactRoute{"GET", "/api/trading/payoff", DhanRoute::Payoff},
};

constexpr std::string_view kOrdersPrefix = "/api/trading/orders/";

std::string last_segment(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

DhanRouteMatch with_last_segment(DhanRoute route, std::string_view path) {
  return DhanRouteMatch{route, last_segment(path)};
}

std::optional<DhanRouteMatch> match_order_route(std::string_view method, std::string_view path) {
  if (!path.starts_with(kOrdersPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kOrdersPrefix.size());
  if (rest.size() < 7) return std::nullopt;
  const auto without = [&](std::string_view suffix) {
    return std::string(rest.substr(0, rest.size() - suffix.size()));
  };
  if (rest.ends_with("/cancel") && method == "POST") {
    return DhanRouteMatch{DhanRoute::CancelOrder, without("/cancel")};
  }
  if (rest.ends_with("/modify") && method == "POST") {
    return DhanRouteMatch{DhanRoute::ModifyOrder, without("/modify")};
  }
  if (rest.size() > 7 && rest.ends_with("/history") && method == "GET") {
    return DhanRouteMatch{DhanRoute::OrderHistory, without("/history")};
  }
  return std::nullopt;
}

nlohmann::json error_body(std::string_view text) {
  nlohmann::json body(nlohmann::json::value_t::object);
  body["error"] = text;
  body["success"] = false;
  return body;
}

foundation::net::Response error_reply(std::string_view text) {
  return foundation::net::Response::json(dhan_error_status(text), error_body(text));
}

std::string not_available_text(std::string_view method, std::string_view path) {
  std::string text = "Dhan route ";
  text += method;
  text += ' ';
  text += path;
  text += " is not available yet";
  return text;
}

rt::Task<std::expected<nlohmann::json, std::string>> run_route(DhanRoute route,
                                                               DhanRouteContext context) {
  switch (route) {
    case DhanRoute::MarketStatus:
      co_return dhan_market_status(context);
    case DhanRoute::TradingHealth:
      co_return dhan_trading_health(*context.state);
    case DhanRoute::ChartCandles:
      co_return co_await dhan_chart_candles(std::move(context));
    case DhanRoute::ChartTicks:
      co_return co_await dhan_recorded_history(std::move(context), false);
    case DhanRoute::StraddleHistory:
      co_return co_await dhan_recorded_history(std::move(context), true);
    case DhanRoute::Cpr:
      co_return co_await dhan_cpr(std::move(context));
    default:
      co_return std::unexpected(not_available_text(context.method, context.path));
  }
}

}  // namespace

QueryMap parse_query_map(std::optional<std::string_view> query) {
  QueryMap map;
  if (!query) return map;
  for (auto& [key, value] : foundation::net::parse_query(*query)) {
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

int dhan_error_status(std::string_view text) {
  if (text.starts_with("Unknown endpoint")) return 404;
  if (text.find("session") != std::string_view::npos) return 503;
  if (text.find("authentication") != std::string_view::npos) return 503;
  return 400;
}

std::optional<DhanRouteMatch> dhan_match_route(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "POST" || method == "DELETE") {
    for (const auto& exact : kExactRoutes) {
      if (exact.method == method && exact.path == path) return DhanRouteMatch{exact.route, {}};
    }
  }
  if (method == "GET") {
    if (path.starts_with("/api/market/chart/ohlc/")) {
      return with_last_segment(DhanRoute::ChartCandles, path);
    }
    if (path.starts_with("/api/market/chart/ticks/") ||
        path == "/api/market/atm-straddle/history") {
      return with_last_segment(
          path.ends_with("/history") ? DhanRoute::StraddleHistory : DhanRoute::ChartTicks, path);
    }
    if (path.starts_with("/api/market/cpr/")) return with_last_segment(DhanRoute::Cpr, path);
  }
  return match_order_route(method, path);
}

rt::Task<std::expected<nlohmann::json, std::string>> dispatch_dhan_request(
    lib::SharedDhanState state, std::string method, std::string path, QueryMap query,
    nlohmann::json body) {
  if (method == "GET") {
    if (path == "/health") co_return dhan_health_reply();
    if (path == "/api/session" || path == "/api/auth/dhan/status") {
      co_return co_await dhan_session_status(state);
    }
  }
  auto session = co_await client::dhan_current_session(state->client);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::size_t catalog_size = lib::dhan_catalog_size(*state);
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

rt::Task<foundation::net::Response> handle_dhan_request(lib::SharedDhanState state,
                                                        foundation::net::Request request) {
  QueryMap query = parse_query_map(request.query());
  if (request.body.size() > kDhanBodyLimit) co_return error_reply("Request body too large");
  nlohmann::json body;
  if (!request.body.empty()) {
    auto parsed = foundation::json::parse(request.body);
    if (!parsed) co_return error_reply("Invalid JSON request");
    body = std::move(*parsed);
  }
  std::string path(request.path());
  auto result = co_await dispatch_dhan_request(std::move(state), std::move(request.method),
                                               std::move(path), std::move(query), std::move(body));
  if (!result) co_return error_reply(result.error());
  co_return foundation::net::Response::json(200, *result);
}

}  // namespace dhan_backend::routes
