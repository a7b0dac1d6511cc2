// app::automation local API client: how the engine asks the running back end, through the
// local front door on the loopback port, for its readiness and its positions.
//
// Every request goes to "http://127.0.0.1:<port><path>" with the header `X-Halvex-Session`
// holding the session token, through the runtime loop's one HTTP client. That client takes no
// proxy (the environment's proxy settings are ignored: these requests carry the session token
// and the order batches) and follows no redirect; its total time-out is the request limit, the
// order batch sets its own (submission.h). A path that does not begin with exactly one "/"
// (which could make the address name another host) is refused before anything is sent, and so
// is any address that would not reach 127.0.0.1 on the context's port. No request is repeated
// here, and none is written twice by the HTTP library either (every request is sent at most
// once, on the client's kept-alive connections): a failed request is its caller's to repeat.
//
// A GET reply counts only when the request completed, its status is not in 400..599, its body
// is JSON and that JSON is an object whose `success` is the boolean true; anything else is "no
// reply", with no error text and nothing logged.
//
// Thread safety: the coroutines own copies of what they are given and hold no lock; any number
// may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/automation/local_api_limits.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/state.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

inline constexpr std::string_view kSessionHeaderName = "X-Halvex-Session";

// The HTTP client of one runtime loop: `limits.request` as its total time-out, no proxy, no
// redirects. Errors: the client's own (libcurl cannot be set up).
[[nodiscard]] std::expected<std::shared_ptr<foundation::net::HttpClient>,
                            foundation::net::HttpError>
make_local_api_client(const LocalApiLimits& limits = {});

// "http://127.0.0.1:<port><path>", or nothing for port 0, a path that does not begin with one
// "/", or one that would make the address reach another host or port.
[[nodiscard]] std::optional<std::string> local_api_url(std::uint16_t port, std::string_view path);

// A request of `method` to `path` under the convention (address and session header), or nothing
// when the address is refused.
[[nodiscard]] std::optional<foundation::net::HttpRequest> local_api_request(
    const LocalApiContext& context, std::string method, std::string_view path);

// The reply object when `response` counts (see the top), else nothing.
[[nodiscard]] std::optional<nlohmann::json> accepted_reply(
    const foundation::net::HttpResponse& response);

// One GET of `path`: the accepted reply or nothing (also without an HTTP client).
[[nodiscard]] foundation::runtime::Task<std::optional<nlohmann::json>> local_api_get_json(
    LocalApiContext context, std::string path);

// One POST of `body` (as JSON) to `path`: the accepted reply or nothing (also without an HTTP
// client). Sent at most once.
[[nodiscard]] foundation::runtime::Task<std::optional<nlohmann::json>> local_api_post_json(
    LocalApiContext context, std::string path, nlohmann::json body);

// The back end's client account and whether its market and trading feeds are connected.
struct BackendReadiness {
  std::string account;
  bool feeds_ready = false;
  friend bool operator==(const BackendReadiness&, const BackendReadiness&) = default;
};

// GET /api/market/status, then (only once it answered) GET /api/trading/health. Nothing when
// either gives no reply or the status has no non-empty text `user_id`. `feeds_ready` holds when
// the status's `logged_in` and `ws_connected` and the health's `ws_connected` or `connected`
// are the boolean true (any other value, or none, is false).
[[nodiscard]] foundation::runtime::Task<std::optional<BackendReadiness>> probe_backend_readiness(
    LocalApiContext context);

// The positions of `account`: GET /api/trading/positions when `refresh` (the back end asks the
// broker first), else /api/trading/positions/local. Nothing unless the reply's `synced` is the
// boolean true and its `positions` is a list of readable rows (model/position.h) that all
// belong to `account` byte for byte; all or nothing. An empty list is a result.
[[nodiscard]] foundation::runtime::Task<std::optional<std::vector<model::Position>>>
fetch_synced_positions(LocalApiContext context, std::string account, bool refresh);

// The positions a plan is checked against before it is sent, read after the evaluation: while
// the back end is reading its book again from the broker and keeps the book it has in step
// meanwhile (its local reply says `synced` and `synchronizing`, both true), that book as it
// stands (it moves with every order update); otherwise fetch_synced_positions with a refresh.
[[nodiscard]] foundation::runtime::Task<std::optional<std::vector<model::Position>>>
fetch_recheck_positions(LocalApiContext context, std::string account);

}  // namespace app::automation
