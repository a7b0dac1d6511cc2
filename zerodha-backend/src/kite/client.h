// zerodha_backend::kite client: every call the Zerodha back end makes to the Kite Connect REST
// API.
//
// `KiteClient` holds the app credentials, the REST base URL, one HTTP connection pool (libcurl,
// 30 s for a whole exchange including the body) and shared handles to the session store, the
// request pacer, the order-placement limits and the back end's shutdown token. It provides:
//   - `kite_get<T>`: a paced GET whose JSON reply is unwrapped from Kite's envelope and decoded as
//     T; `kite_get_json` returns the envelope's `data` as it is;
//   - `parse_kite_envelope<T>`: the one reading of Kite replies shared by every Kite call of the
//     back end (one logging rule, one envelope rule, one error mapping, one redaction rule);
//   - the order mutations (`kite_place_order`, `kite_modify_order`, `kite_order_request`), which
//     are never retried and report every sent-but-undecided outcome as UnknownOutcome;
//   - `download_instrument_csv` (the raw instrument list) and `kite_margin_estimate`.
//
// Every authenticated call carries `X-Kite-Version: 3` and `Authorization: token <api_key>:<access
// token>`. Every GET reads the session generation first, races its request slot against the
// shutdown token and the session watch, and checks the generation again before it sends, so a
// login, logout or token invalidation during the wait stops it with Unauthorized instead of
// sending an old token. A "TokenException" reply invalidates the session of the generation that
// made the call and no other.
//
// Endpoints are settings: the public Kite hosts by default, replaced by HALVEX_KITE_API_URL,
// HALVEX_KITE_LOGIN_URL and HALVEX_KITE_TICKER_URL (`kite_endpoints_from_environment`); nothing
// else reads them.
//
// Order mutations go through broker-core's send-once helper on the shared client: a kept-alive
// connection of its pool, written at most once (`send_at_most_once`: the HTTP library would
// otherwise send a request again by itself when a reused connection turns out to be closed, and
// an order must never be sent twice). No thread, no client and no connection is made per order.
//
// Thread safety: a KiteClient is a cheap copyable handle; any number of calls may run at once on
// any threads. Dropping a call abandons its HTTP exchange, except an order mutation that has been
// sent: that exchange runs to its end in a task of its own, so its outcome is always logged and
// handed to the caller's recorder.
#pragma once

#include "broker-core/src/orders/send.h"
#include "foundation/src/json/decode.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/kite/limits.h"
#include "zerodha-backend/src/kite/types.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerodha_backend::kite {

using error::ApiError;

// --- endpoints

inline constexpr std::string_view kDefaultKiteApiUrl = "https://api.kite.trade";
inline constexpr std::string_view kDefaultKiteTickerUrl = "wss://ws.kite.trade";

struct KiteEndpoints {
  std::string api_url = std::string(kDefaultKiteApiUrl);            // REST base: scheme and host
  std::string login_url = std::string(auth::kDefaultKiteLoginUrl);  // login page host
  std::string ticker_url = std::string(kDefaultKiteTickerUrl);      // ticker socket
};

// The public endpoints, each replaced by its environment variable when that is set and not
// empty (a trailing '/' is dropped).
[[nodiscard]] KiteEndpoints kite_endpoints_from_environment();

// --- the client

struct KiteClientOptions {
  // Connection settings; the 30 s total limit by default. Tests shorten it. The largest reply
  // Kite sends is the instrument dump (tens of megabytes): a body beyond 256 MiB is refused.
  foundation::net::HttpClientOptions http = [] {
    foundation::net::HttpClientOptions o;
    o.max_response_bytes = std::size_t{256} << 20;
    return o;
  }();
  // The pacer's and the placement limits' clock.
  std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock();
};

class KiteClient {
 public:
  [[nodiscard]] const std::string& api_key() const { return api_key_; }
  [[nodiscard]] const std::string& api_secret() const { return api_secret_; }
  // Scheme and host without a trailing '/'; paths are appended as they stand.
  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const foundation::net::HttpClient& http() const { return http_; }
  [[nodiscard]] const std::shared_ptr<auth::KiteSessionStore>& session() const { return session_; }
  [[nodiscard]] const OrderPlacementLimits& placement_limits() const { return *placement_; }
  [[nodiscard]] const KiteRequestPacer& pacer() const { return pacer_; }
  [[nodiscard]] const foundation::runtime::CancellationToken& shutdown_token() const {
    return shutdown_;
  }
  // Where the order mutations run (the back end's task group and stop).
  [[nodiscard]] const broker_core::orders::MutationTasks& mutation_tasks() const {
    return mutations_;
  }

  // Installed by the back-end start before the client is shared: the back end's limits (with its
  // order limiter) and its cancellation token in place of the ones the constructor made.
  void install_order_placement_limits(OrderPlacementLimits limits);
  void install_shutdown_token(foundation::runtime::CancellationToken token);
  void install_mutation_tasks(broker_core::orders::MutationTasks tasks);

 private:
  friend std::expected<KiteClient, std::string> new_kite_client(
      std::optional<std::string> api_key, std::optional<std::string> api_secret,
      std::shared_ptr<auth::KiteSessionStore> session, std::string base_url,
      KiteClientOptions options);
  KiteClient(std::string api_key, std::string api_secret, std::string base_url,
             foundation::net::HttpClient http, std::shared_ptr<auth::KiteSessionStore> session,
             std::shared_ptr<OrderPlacementLimits> placement, KiteRequestPacer pacer,
             foundation::runtime::CancellationToken shutdown);

  std::string api_key_;
  std::string api_secret_;
  std::string base_url_;
  foundation::net::HttpClient http_;
  std::shared_ptr<auth::KiteSessionStore> session_;
  std::shared_ptr<OrderPlacementLimits> placement_;
  KiteRequestPacer pacer_;
  foundation::runtime::CancellationToken shutdown_;
  broker_core::orders::MutationTasks mutations_;
};

// Builds the client: absent credentials become empty texts; an empty pacer, placement limits with
// a limiter of their own and a fresh token (until the start installs the back end's). Error: a
// text beginning "TLS client" when the HTTP client cannot be built.
[[nodiscard]] std::expected<KiteClient, std::string> new_kite_client(
    std::optional<std::string> api_key, std::optional<std::string> api_secret,
    std::shared_ptr<auth::KiteSessionStore> session, std::string base_url,
    KiteClientOptions options = {});

// X-Kite-Version: 3 and Authorization: token <api_key>:<access_token>.
[[nodiscard]] foundation::net::Headers kite_auth_headers(std::string_view api_key,
                                                         std::string_view access_token);
// X-Kite-Version: 3 alone (the session calls).
[[nodiscard]] foundation::net::Headers kite_version_header();

// --- replies

// The `data` of a Kite reply, or the error it maps to (see parse_kite_envelope).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, ApiError>> parse_kite_reply(
    const KiteClient& client, const foundation::net::HttpResponse& response,
    std::optional<std::uint64_t> generation, std::vector<std::string> extra_secrets);

// `data` decoded as T: Input "Invalid broker response shape" when it does not fit.
template <class T>
[[nodiscard]] std::expected<T, ApiError> decode_kite_data(const nlohmann::json& data) {
  auto r = foundation::json::decode_json<T>(data);
  if (!r) return std::unexpected(ApiError::input("Invalid broker response shape"));
  return std::move(*r);
}

// Reads one Kite reply: logs INFO "Kite HTTP response received" (status); a body that is not JSON
// is Network; an object with `status` "success" yields `data` as T (missing: Input "Missing broker
// data"; not a T: Input "Invalid broker response shape") whatever the HTTP status; anything else
// is a rejection: error type = `error_type` or "BrokerError", message = `message` or "Kite request
// failed", both redacted with the API key, the API secret and `extra_secrets`; status = the HTTP
// status when 400 or more, else 502; WARN "Kite request rejected". A "TokenException" rejection
// first invalidates the session of `generation` (none: calls made outside a session).
template <class T>
[[nodiscard]] foundation::runtime::Task<std::expected<T, ApiError>> parse_kite_envelope(
    const KiteClient& client, const foundation::net::HttpResponse& response,
    std::optional<std::uint64_t> generation, std::vector<std::string> extra_secrets) {
  auto data = co_await parse_kite_reply(client, response, generation, std::move(extra_secrets));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return decode_kite_data<T>(*data);
}

// --- reads

// A paced GET of `path` (query included) whose `data` is decoded as T. Logs INFO "Kite request
// started" first. Errors: Unauthorized with no session, or when the back end stops or the
// session changes before the request is sent (nothing sent); Network for an unusable URL or
// header (nothing sent), a transport failure or a body that is not JSON; those of
// parse_kite_envelope.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, ApiError>> kite_get_json(
    KiteClient client, std::string path);
// The same as kite_get_json (the name the market routes use with a query).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, ApiError>> kite_get_data(
    KiteClient client, std::string path);
template <class T>
[[nodiscard]] foundation::runtime::Task<std::expected<T, ApiError>> kite_get(KiteClient client,
                                                                             std::string path) {
  auto data = co_await kite_get_json(std::move(client), std::move(path));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return decode_kite_data<T>(*data);
}
// GET /user/profile.
[[nodiscard]] foundation::runtime::Task<std::expected<PublicProfile, ApiError>> kite_get_profile(
    KiteClient client);

// POST /margins/orders with `items` (a JSON array) after a General slot raced against the
// shutdown token only. Logs INFO "Kite margin estimate requested" (count). Errors as for a GET.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, ApiError>>
kite_margin_estimate(KiteClient client, nlohmann::json items);

// GET /instruments, not paced: the body exactly as Kite sent it when the status is 2xx. Logs INFO
// "Kite instrument CSV download started" first and nothing for a success. Errors: Unauthorized
// with no session (nothing sent); Network for a transport failure, a time-out or an error body
// that is not JSON; a non-2xx reply is read as parse_kite_envelope reads it (a success envelope
// with string `data` yields that text).
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>>
download_instrument_csv(KiteClient client);

// The download raced against the back end's shutdown and a change of the session (the master
// generation's wait): Unauthorized when either comes first, the partial download being dropped.
// `session` must have been subscribed before the call.
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>>
download_instrument_csv_until_cancelled(
    KiteClient client, foundation::runtime::CancellationToken token,
    foundation::runtime::watch::Receiver<std::uint64_t>& session);

// --- order mutations

using FormFields = foundation::net::QueryPairs;
// A caller's last check just before the request is built; its error is returned unchanged.
using PreSendCheck = std::function<std::expected<void, ApiError>()>;
// Receives the final outcome of a mutation, also when the caller that started it was cancelled
// meanwhile (the exchange runs to its end once sent).
using OutcomeRecorder = std::function<void(const std::expected<std::string, ApiError>&)>;

struct KiteMutationRequest {
  std::string method;  // "POST" places, "PUT" modifies, "DELETE" cancels
  std::string path;    // /orders/{variety} or /orders/{variety}/{order_id}
  FormFields form;     // sent form-encoded in this order; may be empty
  std::uint64_t expected_generation = 0;
  PreSendCheck pre_send_check;
  OutcomeRecorder record_outcome;
};

// Success for exactly "regular", "amo", "co", "iceberg" and "auction"; else Input "Invalid broker
// order variety".
[[nodiscard]] std::expected<void, ApiError> validate_order_variety(std::string_view variety);
// Success for 1 to 64 ASCII letters, digits, '-' and '_'; else Input "Invalid broker order ID".
[[nodiscard]] std::expected<void, ApiError> validate_order_id(std::string_view order_id);

// Sends one order mutation, never retried. Yields the acknowledged order id (an acknowledgement,
// not a fill). Plain errors mean the order was certainly not changed: Unauthorized (no session,
// another generation, shutdown or a session change before sending), the placement gate's error,
// the pre-send check's error, Network when the request never left (the connection or its TLS
// handshake failed before anything was written), or Broker for a definite Kite refusal (status
// below 500 and error type other than "NetworkException", or "MarginException" at any status).
// UnknownOutcome means the request may have reached Kite: sending failed or timed out, the reply
// was not JSON or had no usable order id, Kite answered "NetworkException", or a 5xx other than
// "MarginException". Logs INFO "Kite order operation started" and "Kite order acknowledgement
// received".
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>> kite_order_mutation(
    KiteClient client, KiteMutationRequest request);
// POST /orders/{variety} (counted as a placement).
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>> kite_place_order(
    KiteClient client, std::string variety, FormFields form, std::uint64_t expected_generation,
    PreSendCheck pre_send_check = {}, OutcomeRecorder record_outcome = {});
// PUT /orders/{variety}/{order_id}.
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>> kite_modify_order(
    KiteClient client, std::string variety, std::string order_id, FormFields form,
    std::uint64_t expected_generation, PreSendCheck pre_send_check = {},
    OutcomeRecorder record_outcome = {});
// DELETE /orders/{variety}/{order_id} with an empty form (the cancellation).
[[nodiscard]] foundation::runtime::Task<std::expected<std::string, ApiError>> kite_order_request(
    KiteClient client, std::string variety, std::string order_id, std::uint64_t expected_generation,
    OutcomeRecorder record_outcome = {});

}  // namespace zerodha_backend::kite
