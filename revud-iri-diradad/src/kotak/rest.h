// revud_iri_diradad::kotak rest: every call the Kotak back end makes to Kotak's REST services
// after login, and Kotak's reply rules.
//
// `KotakRestClient` holds one HTTP client (10 s to connect, 30 s for a whole exchange, both
// settings) and the shared session cell. Trading requests carry `sid`, `auth` and `neo-fin-key`
// and POST a form with one `jData` field holding compact JSON; market-data requests carry the
// consumer key as `authorization`. Every JSON reply is read by `kotak_read_response`: the HTTP
// status, then the JSON, then Kotak's envelope (`kotak_check_envelope`), so a caller receives the
// reply document or a KotakError whose kind already says what went wrong.
//
// Order mutations (`kotak_post_order_form`) take a slot of the shared order limiter (at most 10
// in any rolling second), are refused when the back end stops or the session changes while they
// wait, and are never retried. Once handed to the HTTP client a mutation runs to its end in a
// task of its own, sent by broker-core's send-once helper: on a kept-alive connection of the
// client's pool but written at most once (the HTTP library would otherwise resend it by itself
// when a pooled connection dies under it),
// holding the session's read lock until the reply is in, so no new session can be stored while
// an order is on its way; its outcome is logged even when the caller is gone. When the request
// went out and no definite answer came back, the error says that the outcome is unknown.
//
// Header values are checked before anything is sent; an error names the header and the reason,
// never the value.
//
// Thread safety: a KotakRestClient is a cheap copyable handle (copies share the connection pool
// and the session); any number of calls may run at once on any threads.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/config.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace revud_iri_diradad::kotak {

using foundation::runtime::Task;

// The refusal of an order whose list was stopped before it was sent.
inline constexpr std::string_view kOrderListHalted =
    "The order list was stopped. The queued order was not sent.";

struct KotakRestClient {
  foundation::net::HttpClient client;
  SharedKotakSession session;
  // Where the order mutations run (the back end's task group and stop); a group of its own that
  // nobody stops until the start installs the back end's.
  broker_core::orders::MutationTasks mutations;
};

// Builds the HTTP client with the two time-outs. Error: Kotak "failed to build HTTP client: "
// followed by the cause.
[[nodiscard]] std::expected<KotakRestClient, KotakError> kotak_build_rest_client(
    SharedKotakSession session, KotakTimeouts timeouts = {});

// The session's `base_url`, copied under the read lock. Callers append a path to it.
[[nodiscard]] Task<std::string> kotak_session_base_url(KotakRestClient client);

// content-type "application/x-www-form-urlencoded", accept "application/json", sid, auth,
// neo-fin-key, in this order, from `session`. Errors (Kotak): "invalid Sid header: ",
// "invalid Auth header: ", "invalid neo-fin-key header: " followed by the reason, checked in
// that order.
[[nodiscard]] std::expected<foundation::net::Headers, KotakError> kotak_trading_headers_of(
    const KotakSession& session);
// The same from the shared session (read lock held only while they are built).
[[nodiscard]] Task<std::expected<foundation::net::Headers, KotakError>> kotak_trading_headers(
    KotakRestClient client);

// GET of a full URL with the trading headers, read by kotak_read_response.
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_send_request(
    KotakRestClient client, std::string url);

// POST of base URL + path with the trading headers and `payload` as the jData form field.
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_post_form(
    KotakRestClient client, std::string path, nlohmann::ordered_json payload);

// The order mutation (place, modify, cancel): base URL + path, the trading headers captured
// first, a slot of `limiter` raced against its stop token (looked at first), then under the
// session's read lock the check that the captured `auth` and `sid` are still the session's, then
// the POST. Errors of its own, nothing sent: Auth "The active broker is stopping. The queued
// order was not sent.", Auth "The broker session changed while the order was queued" (also for a
// stop token fired after the slot came), and the header errors. A transport failure before the
// request went out is Kotak with the HTTP client's text (nothing was sent). After the send: a
// transport failure once sending began, a 5xx status or a 2xx body that is not JSON give
// UnknownOutcome with the cause; every other reply is read as kotak_read_response reads it. `halt`,
// a token of the caller's (an order list whose own task was cancelled), refuses the order with Auth
// kOrderListHalted when it has fired before the slot wait or by its end; it does not shorten the
// wait, so the slot path stays as quick as without it.
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_post_order_form(
    KotakRestClient client, std::string path, nlohmann::ordered_json payload,
    broker_core::limiter::RateLimiter limiter,
    foundation::runtime::CancellationToken halt = foundation::runtime::CancellationToken());
// The same with the jData value already written as JSON text (the place request's own writer).
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_post_order_json(
    KotakRestClient client, std::string path, std::string jdata_json,
    broker_core::limiter::RateLimiter limiter,
    foundation::runtime::CancellationToken halt = foundation::runtime::CancellationToken());

// GET of a full URL with content-type "application/json", accept "application/json" and
// authorization = the consumer key. Error of its own: Kotak "invalid Authorization header: "
// followed by the reason.
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_get_json(KotakRestClient client,
                                                                             std::string url);

// GET base URL + "/script-details/1.0/masterscrip/file-paths" with the market-data headers,
// content-type "application/x-www-form-urlencoded".
[[nodiscard]] Task<std::expected<nlohmann::json, KotakError>> kotak_fetch_file_paths(
    KotakRestClient client);

// GET of a full URL with only `accept: */*`: the body whole for a 2xx status. Else Kotak
// "Kotak API returned <code> <reason>: " followed by the body's first 300 characters.
[[nodiscard]] Task<std::expected<std::string, KotakError>> kotak_download_file(
    KotakRestClient client, std::string url);

// The reply rules: 401 is Auth "Kotak rejected the current credentials or session"; 429 is
// RateLimited with the `retry-after` text when it is visible ASCII; another status outside
// 200-299 is Kotak "Kotak API returned HTTP <code> <reason>"; a body that is not JSON is Kotak
// "Invalid Kotak JSON response: " + the parser's message; else kotak_check_envelope.
[[nodiscard]] std::expected<nlohmann::json, KotakError> kotak_read_response(
    const foundation::net::HttpResponse& response);

// Kotak's envelope rules: the document, then its `data`, fails on `stat` or `status` "error",
// "failure", "failed", "not_ok" or "not ok" (ASCII case ignored), on `success` false, or on a
// `stat` text other than "ok" that comes with an `stCode` other than 200 or with an `emsg` or
// `errMsg`. The failing object's code 429 is RateLimited, 5203 NoData, 1003 Auth "Kotak session
// is no longer valid. Reconnect and try again."; anything else Rejected with its message (cut to
// 300 characters) or "Kotak rejected the request". A document that does not fail is returned
// unchanged.
[[nodiscard]] std::expected<nlohmann::json, KotakError> kotak_check_envelope(
    nlohmann::json document);

// A transport failure as a KotakError: Kotak with the HTTP client's text.
[[nodiscard]] KotakError kotak_transport_error(const foundation::net::HttpError& error);

// The names the market and trading code use for the same operations.
[[nodiscard]] std::expected<nlohmann::json, KotakError> kotak_read_response_data(
    const foundation::net::HttpResponse& response);
[[nodiscard]] std::expected<nlohmann::json, KotakError> kotak_read_response_task(
    const foundation::net::HttpResponse& response);

}  // namespace revud_iri_diradad::kotak
