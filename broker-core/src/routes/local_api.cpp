/*
 * Carries a local API request from its raw query and body to a dispatcher and back to an HTTP
 * response. Both kinds of dispatcher run through one coroutine: a text-only one is first wrapped
 * so that its errors become `RouteError`s. Refusals made before the dispatcher is called and
 * failures it returns share the same error body and status rule. The order route matcher stands
 * apart as a pure function over method and path.
 */
#include "broker-core/src/routes/local_api.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"

#include <utility>

namespace broker_core::routes {

namespace rt = foundation::runtime;

namespace {

constexpr std::string_view kOrdersPrefix = "/api/trading/orders/";

// Takes a `RouteError` so that a string literal converts implicitly at the call; the status is
// derived from the text alone.
foundation::net::Response error_reply(const RouteError& error) {
  return foundation::net::Response::json(local_api_error_status(error.text),
                                         route_error_body(error));
}

// A text-only dispatcher's outcome as a detailed one.
rt::Task<DetailedRouteOutcome> with_text_error(LocalApiDispatch dispatch, std::string method,
                                               std::string path, QueryMap query,
                                               nlohmann::json body) {
  auto result =
      co_await dispatch(std::move(method), std::move(path), std::move(query), std::move(body));
  if (!result) co_return std::unexpected(RouteError(std::move(result.error())));
  co_return std::move(*result);
}

}  // namespace

std::string query_text(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

QueryMap parse_query_map(std::optional<std::string_view> query) {
  QueryMap map;
  if (!query) return map;
  for (auto& [key, value] : foundation::net::parse_query(*query)) {
    // Overwrites where a plain insert would keep the first value: "a=1&a=2" ends as a = "2".
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

int local_api_error_status(std::string_view text) {
  // Tested first, so "Unknown endpoint /session" is a 404 and not a 503.
  if (text.starts_with("Unknown endpoint")) return 404;
  if (text.find("session") != std::string_view::npos) return 503;
  if (text.find("authentication") != std::string_view::npos) return 503;
  return 400;
}

nlohmann::json local_api_error_body(std::string_view text) {
  return route_error_body(RouteError(std::string(text)));
}

nlohmann::json route_error_body(const RouteError& error) {
  nlohmann::json body(nlohmann::json::value_t::object);
  body["error"] = error.text;
  // Tests whether the list is present, not whether it has entries: a cancel-all that failed at its
  // first order still sends an empty array.
  if (error.order_ids) body["order_ids"] = *error.order_ids;
  body["success"] = false;
  return body;
}

std::string route_not_available_text(std::string_view broker, std::string_view method,
                                     std::string_view path) {
  std::string text(broker);
  text += " route ";
  text += method;
  text += ' ';
  text += path;
  text += " is not available yet";
  return text;
}

rt::Task<foundation::net::Response> serve_local_api_request(foundation::net::Request request,
                                                            LocalApiDispatch dispatch) {
  // Not a coroutine itself: it returns the other overload's task. Naming
  // `DetailedLocalApiDispatch` explicitly selects that overload; the lambda keeps the dispatcher
  // and hands a copy to each call.
  return serve_local_api_request(
      std::move(request), DetailedLocalApiDispatch([dispatch = std::move(dispatch)](
                                                       std::string method, std::string path,
                                                       QueryMap query, nlohmann::json body) {
        return with_text_error(dispatch, std::move(method), std::move(path), std::move(query),
                               std::move(body));
      }));
}

rt::Task<foundation::net::Response> serve_local_api_request(foundation::net::Request request,
                                                            DetailedLocalApiDispatch dispatch) {
  QueryMap query = parse_query_map(request.query());
  // The size is checked before parsing, so an oversized body costs no parse.
  if (request.body.size() > kLocalApiBodyLimit) co_return error_reply("Request body too large");
  nlohmann::json body;
  if (!request.body.empty()) {
    auto parsed = foundation::json::parse(request.body);
    if (!parsed) co_return error_reply("Invalid JSON request");
    body = std::move(*parsed);
  }
  // Copied into an owned string, since the dispatcher takes its path by value and may outlast any
  // view of the request.
  std::string path(request.path());
  auto result = co_await dispatch(std::move(request.method), std::move(path), std::move(query),
                                  std::move(body));
  if (!result) co_return error_reply(result.error());
  co_return foundation::net::Response::json(200, *result);
}

std::optional<OrderRouteMatch> match_order_route(std::string_view method, std::string_view path) {
  if (!path.starts_with(kOrdersPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kOrdersPrefix.size());
  // "/cancel" and "/modify" are 7 characters long, so a shorter rest can hold none of the
  // suffixes.
  if (rest.size() < 7) return std::nullopt;
  // Needs a rest that ends with the suffix, or the length would be wrong: "AB12/cancel" has 11
  // characters, less 7 leaves "AB12". Earlier slashes stay in the id, so "A/B/cancel" gives "A/B".
  const auto without = [&](std::string_view suffix) {
    return std::string(rest.substr(0, rest.size() - suffix.size()));
  };
  if (rest.ends_with("/cancel") && method == "POST") {
    return OrderRouteMatch{OrderRoute::Cancel, without("/cancel")};
  }
  if (rest.ends_with("/modify") && method == "POST") {
    return OrderRouteMatch{OrderRoute::Modify, without("/modify")};
  }
  if (rest.size() > 7 && rest.ends_with("/history") && method == "GET") {
    return OrderRouteMatch{OrderRoute::History, without("/history")};
  }
  return std::nullopt;
}

}  // namespace broker_core::routes
