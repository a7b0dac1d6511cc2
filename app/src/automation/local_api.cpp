/*
 * Turns a path and the session context into a checked loopback request, sends it, and reduces the
 * answer to a JSON object or nothing. Each query follows one chain: address, session header,
 * awaited send, reply filter. The readiness and position queries sit on the GET helper and test
 * further members of the accepted object. A failed request ends as an empty optional, so a caller
 * cannot tell a refused path from a broken connection or a rejected reply.
 */
#include "app/src/automation/local_api.h"

#include <utility>

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/url.h"

namespace app::automation {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// True only for the JSON boolean true.
bool is_true(const nlohmann::json& object, std::string_view key) {
  return foundation::json::is_true(foundation::json::find_member(object, key));
}

}  // namespace

std::expected<std::shared_ptr<net::HttpClient>, net::HttpError> make_local_api_client(
    const LocalApiLimits& limits) {
  net::HttpClientOptions options;
  options.timeout = limits.request;
  options.use_environment_proxy = false;
  // Following a redirect would let a reply pick a new address after local_api_url has checked the
  // first one.
  options.follow_redirects = false;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<net::HttpClient>(std::move(*client));
}

std::optional<std::string> local_api_url(std::uint16_t port, std::string_view path) {
  if (port == 0 || !path.starts_with('/') || path.starts_with("//")) return std::nullopt;
  std::string url = "http://";
  url += kLoopback;
  url += ':';
  url += std::to_string(port);
  url += path;
  // What the HTTP library will connect to, read back from the address itself.
  const auto parsed = net::parse_url(url);
  // The comparison uses the port with the scheme's default filled in, so port 80 passes whether or
  // not the parser reports it as explicit.
  if (!parsed || parsed->host != kLoopback || parsed->port_or_default() != port ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return std::nullopt;
  }
  return url;
}

std::optional<net::HttpRequest> local_api_request(const LocalApiContext& context,
                                                  std::string method, std::string_view path) {
  auto url = local_api_url(context.port, path);
  if (!url) return std::nullopt;
  net::HttpRequest request(std::move(method), std::move(*url));
  request.header(std::string(kSessionHeaderName), context.session_token);
  // Never written twice, not even by the HTTP library when a kept-alive connection dies under
  // it: a failed request is the caller's to repeat or not.
  request.send_at_most_once = true;
  return request;
}

std::optional<nlohmann::json> accepted_reply(const net::HttpResponse& response) {
  // Other statuses go on to the body test: a 302, which the client does not follow, counts only if
  // its body says success.
  if (response.status >= 400 && response.status <= 599) return std::nullopt;
  auto body = foundation::json::parse(response.body);
  if (!body || !is_true(*body, "success")) return std::nullopt;
  return std::move(*body);
}

rt::Task<std::optional<nlohmann::json>> local_api_get_json(LocalApiContext context,
                                                           std::string path) {
  if (!context.http) co_return std::nullopt;
  auto request = local_api_request(context, "GET", path);
  if (!request) co_return std::nullopt;
  auto response = co_await context.http->send(std::move(*request));
  if (!response) co_return std::nullopt;
  co_return accepted_reply(*response);
}

// Nothing returned does not prove that nothing happened: the back end may have acted on the body
// and only its reply was lost or refused. A caller that repeats the call must allow for that.
rt::Task<std::optional<nlohmann::json>> local_api_post_json(LocalApiContext context,
                                                            std::string path, nlohmann::json body) {
  if (!context.http) co_return std::nullopt;
  auto request = local_api_request(context, "POST", path);
  if (!request) co_return std::nullopt;
  request->json_text(foundation::json::write(body));
  auto response = co_await context.http->send(std::move(*request));
  if (!response) co_return std::nullopt;
  co_return accepted_reply(*response);
}

rt::Task<std::optional<BackendReadiness>> probe_backend_readiness(LocalApiContext context) {
  auto status = co_await local_api_get_json(context, "/api/market/status");
  if (!status) co_return std::nullopt;
  auto health = co_await local_api_get_json(context, "/api/trading/health");
  if (!health) co_return std::nullopt;
  // Points into `status`, so the text is copied into the result before the coroutine ends.
  const std::string* account = foundation::json::non_empty_string_member(*status, "user_id");
  if (!account) co_return std::nullopt;
  BackendReadiness readiness;
  readiness.account = *account;
  // Feeds that are down still give a result, with false; only a missing reply or account gives
  // none. With both status flags true, a health reply of ws_connected false and connected true is
  // enough.
  readiness.feeds_ready = is_true(*status, "logged_in") && is_true(*status, "ws_connected") &&
                          (is_true(*health, "ws_connected") || is_true(*health, "connected"));
  co_return readiness;
}

namespace {

// The rows of a synced positions reply, all of `account`.
std::optional<std::vector<model::Position>> synced_rows(const nlohmann::json& reply,
                                                        const std::string& account) {
  if (!is_true(reply, "synced")) return std::nullopt;
  const nlohmann::json* rows = foundation::json::find_member(reply, "positions");
  if (!rows || !rows->is_array()) return std::nullopt;
  auto positions = model::read_positions(*rows);
  if (!positions) return std::nullopt;
  // One row of another account voids the whole list, since a shortened list would look like a
  // complete book. An empty list passes.
  for (const auto& p : *positions) {
    if (p.account_id != account) return std::nullopt;
  }
  return std::move(*positions);
}

}  // namespace

rt::Task<std::optional<std::vector<model::Position>>> fetch_synced_positions(
    LocalApiContext context, std::string account, bool refresh) {
  auto reply = co_await local_api_get_json(
      context, refresh ? "/api/trading/positions" : "/api/trading/positions/local");
  if (!reply) co_return std::nullopt;
  co_return synced_rows(*reply, account);
}

rt::Task<std::optional<std::vector<model::Position>>> fetch_recheck_positions(
    LocalApiContext context, std::string account) {
  auto local = co_await local_api_get_json(context, "/api/trading/positions/local");
  // If the book is synchronizing but its rows are refused, for instance for a wrong account,
  // control falls through to the refresh, so one call can cost two requests.
  if (local && is_true(*local, "synchronizing")) {
    if (auto rows = synced_rows(*local, account)) co_return rows;
  }
  co_return co_await fetch_synced_positions(std::move(context), std::move(account), true);
}

}  // namespace app::automation
