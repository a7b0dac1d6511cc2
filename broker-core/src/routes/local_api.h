// broker_core::routes local API: what every back end's catch-all handler shares, so that a back
// end writes only its dispatcher and its routes.
//
// `serve_local_api_request` reads a request into the dispatcher's four inputs and turns the
// dispatcher's outcome into the reply:
//   - the query as a map (form decoding, "+" as a space, ordered by key, the last of a repeated
//     key winning, a pair without "=" the empty text);
//   - the path as received (no percent decoding, no folding of a trailing "/");
//   - the body: over 2 MiB (2,097,152 bytes pass; every method, GET too) "Request body too
//     large", a non-empty body that is not one JSON value "Invalid JSON request", both 400 and
//     without calling the dispatcher; an empty body is JSON null;
//   - a value goes out 200; an error text as {"error", "success": false} with the status of
//     the text: 404 for one starting "Unknown endpoint", 503 for one containing "session" or
//     "authentication" (case-sensitive), else 400. A dispatcher whose errors are `RouteError`s
//     (the second overload) may add `order_ids` to that body; the status still follows the text.
//     Objects come out compact, keys in ascending byte order.
//
// The route helpers: the exact-route lookup over a back end's table (GET, POST and DELETE only),
// the order routes under /api/trading/orders/ (cancel, modify, history by their suffix), and the
// text of a route whose work is not built yet.
//
// Thread safety: pure functions and a coroutine owning its arguments; any number may run at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace broker_core::routes {

inline constexpr std::size_t kLocalApiBodyLimit = 2'097'152;

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The query string (without "?") as a map; none: the empty map.
[[nodiscard]] QueryMap parse_query_map(std::optional<std::string_view> query);

// The value of `key` in the query; a key that is absent counts as the empty text.
[[nodiscard]] std::string query_text(const QueryMap& query, std::string_view key);

// The HTTP status of a route's error text.
[[nodiscard]] int local_api_error_status(std::string_view text);

// {"error": text, "success": false}.
[[nodiscard]] nlohmann::json local_api_error_body(std::string_view text);

// A route's failure: its text and, for a cancel-all that stopped at a failed cancellation, the
// ids of the orders it had cancelled before it (perhaps none), so that the caller knows what is
// no longer working. Most failures are a text alone, hence the implicit conversion.
struct RouteError {
  RouteError(std::string error) : text(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  RouteError(const char* error) : text(error) {}             // NOLINT(google-explicit-constructor)
  RouteError(std::string error, std::vector<std::string> cancelled)
      : text(std::move(error)), order_ids(std::move(cancelled)) {}
  std::string text;
  std::optional<std::vector<std::string>> order_ids;
};

// {"error": text, "order_ids": [...] (only when the error has them), "success": false}.
[[nodiscard]] nlohmann::json route_error_body(const RouteError& error);

// "<broker> route <method> <path> is not available yet".
[[nodiscard]] std::string route_not_available_text(std::string_view broker, std::string_view method,
                                                   std::string_view path);

using RouteOutcome = std::expected<nlohmann::json, std::string>;

// A back end's dispatcher: method, path, query, body -> its outcome.
using LocalApiDispatch = std::function<foundation::runtime::Task<RouteOutcome>(
    std::string method, std::string path, QueryMap query, nlohmann::json body)>;

using DetailedRouteOutcome = std::expected<nlohmann::json, RouteError>;

// A dispatcher whose failures may carry more than their text.
using DetailedLocalApiDispatch = std::function<foundation::runtime::Task<DetailedRouteOutcome>(
    std::string method, std::string path, QueryMap query, nlohmann::json body)>;

// See the top.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> serve_local_api_request(
    foundation::net::Request request, LocalApiDispatch dispatch);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> serve_local_api_request(
    foundation::net::Request request, DetailedLocalApiDispatch dispatch);

template <class Route>
struct ExactRoute {
  std::string_view method;
  std::string_view path;
  Route route;
};

// The route of the first entry whose method and path equal `method` and `path` byte for byte;
// only GET, POST and DELETE are looked up.
template <class Route>
[[nodiscard]] std::optional<Route> match_exact_route(std::span<const ExactRoute<Route>> table,
                                                     std::string_view method,
                                                     std::string_view path) {
  if (method != "GET" && method != "POST" && method != "DELETE") return std::nullopt;
  for (const auto& exact : table) {
    if (exact.method == method && exact.path == path) return exact.route;
  }
  return std::nullopt;
}

enum class OrderRoute { Cancel, Modify, History };

// An order route and its order id, as it stands (maybe empty or holding "/").
struct OrderRouteMatch {
  OrderRoute route;
  std::string order_id;
  friend bool operator==(const OrderRouteMatch&, const OrderRouteMatch&) = default;
};

// A path under "/api/trading/orders/" whose rest is at least 7 characters: POST ending
// "/cancel", else POST ending "/modify", else GET longer than 7 ending "/history"; the id is the
// rest without the suffix.
[[nodiscard]] std::optional<OrderRouteMatch> match_order_route(std::string_view method,
                                                               std::string_view path);

}  // namespace broker_core::routes
