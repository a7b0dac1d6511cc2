/*
 * Wraps the handling of one request: it takes an id, the route, the method and a start time,
 * awaits the next handler, then picks the log level from the reply's status. The id counter is the
 * one piece of state shared between requests.
 */
#include "zerodha-backend/src/logging/http/request_log.h"

#include "foundation/src/log/log.h"

#include <atomic>
#include <chrono>
#include <string>

namespace zerodha_backend::logging::http {

namespace flog = foundation::log;
namespace net = foundation::net;

namespace {
constexpr std::string_view kTarget = "zerodha_backend::logging::http";
constexpr std::string_view kCallbackRoute = "/api/auth/kite/callback";

std::atomic<std::uint64_t> next_request_id{1};
}  // namespace

std::uint64_t peek_next_request_id() {
  return next_request_id.load();
}

foundation::runtime::Task<net::Response> log_http_request(net::Request request, net::Handler next) {
  // Drawn before the handler runs, so ids follow arrival while log lines follow completion.
  const std::uint64_t id = next_request_id.fetch_add(1);
  // Route and method are copied here because the request is moved into next below.
  std::string route = request.matched_route ? *request.matched_route : std::string("unmatched");
  std::string method = request.method;
  const auto started = std::chrono::steady_clock::now();

  net::Response response = co_await next(std::move(request));

  const int status = response.status;
  // GET with 304 is quiet; GET with 404, POST with 200 and the login callback are not.
  const bool quiet = status <= 399 && method == "GET" && route != kCallbackRoute;
  if (quiet) {
    HZ_LOG(flog::Level::Debug, kTarget, "HTTP request completed", flog::text("operation", "http"),
           flog::number("request_id", id), flog::text("method", method), flog::text("route", route),
           flog::number("status", status));
  } else {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Whole milliseconds, rounded down: 1.9 ms logs as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    HZ_LOG(flog::Level::Info, kTarget, "HTTP request completed", flog::text("operation", "http"),
           flog::number("request_id", id), flog::text("method", method), flog::text("route", route),
           flog::number("status", status),
           flog::number("duration_ms", static_cast<std::uint64_t>(ms)));
  }
  co_return response;
}

}  // namespace zerodha_backend::logging::http
