/*
 * Builds and sends the REST calls and turns each reply into a JSON document, a file body or a
 * KotakError. Calls that need the session read it under its read lock and then send through the
 * client's HttpClient; JSON replies go through kotak_read_response and on to kotak_check_envelope.
 * Orders take a longer path: kotak_post_order_json captures the headers, waits for a limiter slot,
 * compares the session again under the read lock, and hands lock and request to send_mutation.
 * There mutation_outcome separates a definite answer from an unknown one, so that an order which
 * may have been acted on is not reported as refused.
 */
#include "revud-iri-diradad/src/kotak/rest.h"

#include "broker-core/src/orders/send.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "foundation/src/text/ascii.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace revud_iri_diradad::kotak {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace flog = foundation::log;
using foundation::json::string_member;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::kotak::rest";
// Counted in UTF-8 characters by truncate_chars, not in bytes. It limits both rejection messages
// and the body excerpt of a failed download.
constexpr std::size_t kMessageChars = 300;
constexpr std::size_t kKeptConnections = 16;
// The scrip master files are the largest replies (tens of megabytes each).
constexpr std::size_t kMaxResponseBytes = std::size_t{256} << 20;
using error::kBadHeaderValue;
using foundation::text::lower_ascii;

// The label goes into the error and the value stays out, because the values checked here are
// session credentials and error texts reach logs and local replies.
std::expected<void, KotakError> check_header(std::string_view label, std::string_view value) {
  if (error::kotak_header_value_valid(value)) return {};
  return std::unexpected(KotakError::kotak("invalid " + std::string(label) +
                                           " header: " + std::string(kBadHeaderValue)));
}

// The whole text must match after lowering: "Not_Ok" counts, "not ok: expired" does not. A value
// that is not a string never counts, so fails tests the boolean success itself.
bool failure_word(const json& v) {
  if (!v.is_string()) return false;
  const auto t = lower_ascii(v.get_ref<const std::string&>());
  return t == "error" || t == "failure" || t == "failed" || t == "not_ok" || t == "not ok";
}

// `stCode` as a non-negative integer, or a text of digits with an optional leading '+'.
std::optional<std::uint64_t> st_code(const json& obj) {
  auto it = obj.find("stCode");
  if (it == obj.end()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so a parsed number normally ends
  // here. The signed branch below turns a negative number such as -1 into no code.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  // A fraction, a boolean or null gives no code, even 200.0.
  if (!it->is_string()) return std::nullopt;
  std::string_view t = it->get_ref<const std::string&>();
  // One plus is dropped because from_chars does not accept it: "+200" reads as 200, while "++200",
  // "+" and " 200" give no code.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Digits beyond the 64-bit range set ec and give no code instead of a wrapped number that might
  // equal a known one.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Null counts as absent, so a reply that carries "emsg": null is not taken for a refusal on that
// ground.
bool has_member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// Looks at one object only. A list never fails, so the entries of an array are not examined, and
// the envelope check calls this separately for the document and for its data.
bool fails(const json& candidate) {
  if (!candidate.is_object()) return false;
  auto stat = candidate.find("stat");
  if (stat != candidate.end() && failure_word(*stat)) return true;
  auto status = candidate.find("status");
  if (status != candidate.end() && failure_word(*status)) return true;
  auto success = candidate.find("success");
  if (success != candidate.end() && success->is_boolean() && !success->get<bool>()) return true;
  // A refusal such as "please provide valid order number" with stCode 1021 is not one of the
  // failure words, yet it is no success either.
  if (stat != candidate.end() && stat->is_string() &&
      lower_ascii(stat->get_ref<const std::string&>()) != "ok") {
    // The contains test tells a missing code from an unreadable one. A stat of "pending" alone
    // passes; with stCode 1021 it fails; with stCode "abc" it fails too, because an empty optional
    // differs from 200.
    const bool other_code = candidate.contains("stCode") && st_code(candidate) != 200u;
    if (other_code || has_member(candidate, "emsg") || has_member(candidate, "errMsg")) return true;
  }
  return false;
}

// The first key that yields a text wins, so emsg outranks message. After the flat keys come two
// nested shapes: an error list, of which only the first entry is read, and a fault object. An
// empty result makes the envelope check use its fixed text.
std::optional<std::string> failure_message(const json& obj) {
  for (std::string_view key : {"emsg", "errMsg", "message", "error"}) {
    if (const auto* t = string_member(obj, key)) return *t;
  }
  auto err = obj.find("error");
  if (err != obj.end() && err->is_array() && !err->empty() && (*err)[0].is_object()) {
    if (const auto* t = string_member((*err)[0], "message")) return *t;
  }
  auto fault = obj.find("fault");
  if (fault != obj.end() && fault->is_object()) {
    if (const auto* t = string_member(*fault, "message")) return *t;
  }
  return std::nullopt;
}

std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(net::reason_phrase(status));
}

net::HttpRequest request_with(std::string method, std::string url, const net::Headers& headers) {
  net::HttpRequest req(std::move(method), std::move(url));
  req.headers = headers;
  return req;
}

// Form-encodes the text as it stands. It must already be JSON, since nothing here parses or quotes
// it.
std::string jdata_body(const std::string& json_text) {
  return net::form_encode_pairs({{"jData", json_text}});
}

// ordered_json holds its members in insertion order, whereas plain json sorts them by name.
std::string jdata_body(const nlohmann::ordered_json& payload) {
  return jdata_body(foundation::json::write(payload));
}

KotakError unknown_outcome(std::string cause) {
  return KotakError::unknown_outcome(std::move(cause));
}

// The reply of a sent mutation: a definite answer is read as every reply is; a request that went
// out without an answer, a 5xx or a 2xx body that is not JSON leaves the outcome unknown.
std::expected<json, KotakError> mutation_outcome(
    const std::expected<net::HttpResponse, broker_core::orders::MutationSendFailure>& response) {
  if (!response) {
    // Refused is the one state read as nothing sent. It becomes a plain Kotak error, which
    // kotak_failed_mutation reports as refused; any other state falls through to unknown.
    if (response.error().state == broker_core::orders::MutationState::Refused) {
      return std::unexpected(kotak_transport_error(response.error().error));
    }
    return std::unexpected(unknown_outcome(response.error().error.message));
  }
  // Must come before kotak_read_response, which would make a 502 a plain Kotak error and so have
  // the order reported as refused.
  if (response->status >= 500 && response->status <= 599) {
    return std::unexpected(
        unknown_outcome("Kotak API returned HTTP " + status_line(response->status)));
  }
  auto read = kotak_read_response(*response);
  // With a 2xx status the kind Kotak can come only from the JSON parse, because the envelope check
  // yields RateLimited, NoData, Auth or Rejected. A Kotak error added to the envelope check would
  // be turned into an unknown outcome here.
  if (!read && response->status >= 200 && response->status <= 299 &&
      read.error().kind() == KotakError::Kind::Kotak) {
    // The answer cannot be read: whatever Kotak did with the order is not known.
    return std::unexpected(unknown_outcome(std::string(read.error().text())));
  }
  return read;
}

// Sends a mutation once (broker-core's send-once helper) and keeps the session's read lock until
// its reply is in. Runs as a task of its own, so a caller that is aborted or disconnects does not
// abandon a sent order.
rt::Task<std::expected<json, KotakError>> send_mutation(KotakRestClient client,
                                                        net::HttpRequest req,
                                                        KotakSessionCell::Read held,
                                                        std::string path) {
  // This coroutine takes its parameters by value because it may outlive the caller that started
  // it.
  auto response = co_await broker_core::orders::send_mutation_once(client.client, std::move(req),
                                                                   client.mutations);
  // Released only once the exchange has ended. Reading and logging the reply need no session, so a
  // waiting writer is not held up by them.
  held.unlock();
  auto outcome = mutation_outcome(response);
  if (outcome) {
    flog::info(kTarget, "Kotak order request answered",
               {flog::text("operation", "order_mutation"), flog::display("path", path)});
  } else {
    flog::warn(kTarget, "Kotak order request failed",
               {flog::text("operation", "order_mutation"), flog::display("path", path),
                flog::display("error", error::kotak_error_display(outcome.error()))});
  }
  co_return outcome;
}

// A market-data GET: the consumer key as `authorization`, read under the session's read lock.
rt::Task<std::expected<json, KotakError>> market_data_get(KotakRestClient client, std::string url,
                                                          std::string content_type) {
  auto s = co_await client.session->read();
  std::string consumer_key = s->consumer_key;
  // The key is copied and the lock released before the request goes out, so a slow market-data
  // reply does not delay the storing of a new session.
  s.unlock();
  if (!error::kotak_header_value_valid(consumer_key)) {
    co_return std::unexpected(
        KotakError::kotak("invalid Authorization header: " + std::string(kBadHeaderValue)));
  }
  net::Headers h;
  h.add("content-type", std::move(content_type));
  h.add("accept", "application/json");
  h.add("authorization", std::move(consumer_key));
  auto req = request_with("GET", std::move(url), h);
  auto response = co_await client.client.send(std::move(req));
  if (!response) co_return std::unexpected(kotak_transport_error(response.error()));
  co_return kotak_read_response(*response);
}

}  // namespace

KotakError kotak_transport_error(const net::HttpError& error) {
  return KotakError::kotak(error.message);
}

std::expected<KotakRestClient, KotakError> kotak_build_rest_client(SharedKotakSession session,
                                                                   KotakTimeouts timeouts) {
  net::HttpClientOptions options;
  options.timeout = timeouts.request;
  options.connect_timeout = timeouts.connect;
  // Room for a full batch's ten orders in flight besides the market-data calls, so the
  // connections of one burst are still open for the next.
  options.max_cached_connections = kKeptConnections;
  // 256 << 20 is 268,435,456 bytes. The limit belongs to the client, so it applies to order
  // replies as well as to the large files.
  options.max_response_bytes = kMaxResponseBytes;
  auto http = net::HttpClient::create(options);
  if (!http) {
    return std::unexpected(
        KotakError::kotak("failed to build HTTP client: " + http.error().message));
  }
  return KotakRestClient{std::move(*http), std::move(session)};
}

rt::Task<std::string> kotak_session_base_url(KotakRestClient client) {
  auto s = co_await client.session->read();
  std::string base = s->base_url;
  s.unlock();
  co_return base;
}

std::expected<net::Headers, KotakError> kotak_trading_headers_of(const KotakSession& session) {
  if (auto ok = check_header("Sid", session.sid); !ok) return std::unexpected(ok.error());
  if (auto ok = check_header("Auth", session.token); !ok) return std::unexpected(ok.error());
  if (auto ok = check_header("neo-fin-key", session.neo_fin_key); !ok) {
    return std::unexpected(ok.error());
  }
  net::Headers h;
  h.add("content-type", "application/x-www-form-urlencoded");
  h.add("accept", "application/json");
  // kotak_post_order_json reads "sid" and "auth" back from these headers by name. If either were
  // renamed here alone, it would refuse every order as a changed session.
  h.add("sid", session.sid);
  h.add("auth", session.token);
  h.add("neo-fin-key", session.neo_fin_key);
  return h;
}

rt::Task<std::expected<net::Headers, KotakError>> kotak_trading_headers(KotakRestClient client) {
  auto s = co_await client.session->read();
  // The session reference is used only while the lock is held, and the builder does not suspend in
  // between.
  auto headers = kotak_trading_headers_of(*s);
  s.unlock();
  co_return headers;
}

rt::Task<std::expected<json, KotakError>> kotak_send_request(KotakRestClient client,
                                                             std::string url) {
  auto headers = co_await kotak_trading_headers(client);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  auto req = request_with("GET", std::move(url), *headers);
  auto response = co_await client.client.send(std::move(req));
  if (!response) co_return std::unexpected(kotak_transport_error(response.error()));
  co_return kotak_read_response(*response);
}

// Takes no limiter slot and reports a lost reply as a plain Kotak error, never as UnknownOutcome,
// so it does not suit requests that place or change orders.
rt::Task<std::expected<json, KotakError>> kotak_post_form(KotakRestClient client, std::string path,
                                                          nlohmann::ordered_json payload) {
  auto base = co_await kotak_session_base_url(client);
  auto headers = co_await kotak_trading_headers(client);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  auto req = request_with("POST", base + path, *headers);
  req.body = jdata_body(payload);
  auto response = co_await client.client.send(std::move(req));
  if (!response) co_return std::unexpected(kotak_transport_error(response.error()));
  co_return kotak_read_response(*response);
}

rt::Task<std::expected<json, KotakError>> kotak_post_order_form(
    KotakRestClient client, std::string path, nlohmann::ordered_json payload,
    broker_core::limiter::RateLimiter limiter, rt::CancellationToken halt) {
  // The writer never fails (invalid UTF-8 becomes U+FFFD), so every payload serialises.
  std::string text = foundation::json::write(payload);
  co_return co_await kotak_post_order_json(std::move(client), std::move(path), std::move(text),
                                           std::move(limiter), std::move(halt));
}

rt::Task<std::expected<json, KotakError>> kotak_post_order_json(
    KotakRestClient client, std::string path, std::string jdata_json,
    broker_core::limiter::RateLimiter limiter, rt::CancellationToken halt) {
  // 1-2. The headers capture the session's token and sid of this moment.
  auto base = co_await kotak_session_base_url(client);
  auto headers = co_await kotak_trading_headers(client);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  // 3.
  std::string body = jdata_body(jdata_json);
  // 4.
  if (halt.is_cancelled())
    co_return std::unexpected(KotakError::auth(std::string(kOrderListHalted)));
  // The session lock is not held during this wait, so a new session can be stored while orders
  // queue; the comparison below then refuses them. An empty slot is answered as a stop of the back
  // end.
  auto slot = co_await broker_core::limiter::acquire_rate_slot(limiter);
  if (!slot) {
    co_return std::unexpected(KotakError::auth(std::string(kStoppingOrderRefusal)));
  }
  // 5.
  auto held = co_await client.session->read();
  // Tested a second time because the token may have fired during the wait for the slot or for the
  // lock.
  if (halt.is_cancelled())
    co_return std::unexpected(KotakError::auth(std::string(kOrderListHalted)));
  const auto auth = headers->get("auth");
  const auto sid = headers->get("sid");
  // Suppose the headers were captured with token A and a login stored token B during the wait:
  // *auth is A, held->token is B, and the order is refused instead of going out with old
  // credentials. Presence is tested before either value is dereferenced, and an empty token or sid
  // is refused even if both sides agree.
  if (limiter.shutdown_token().is_cancelled() || !auth || !sid || auth->empty() || sid->empty() ||
      *auth != held->token || *sid != held->sid) {
    co_return std::unexpected(
        KotakError::auth("The broker session changed while the order was queued"));
  }
  // 6.
  auto req = request_with("POST", base + path, *headers);
  req.body = std::move(body);
  flog::info(kTarget, "Kotak order request sent",
             {flog::text("operation", "order_mutation"), flog::display("path", path)});
  // In a task of the back end's group: it runs to its end, and logs its outcome, whatever
  // happens to this caller.
  const auto where = client.mutations;
  // The last point where a refusal can still say that nothing was sent. Once the task has been
  // started, a failure no longer proves that.
  if (where.tasks.closed()) {
    co_return std::unexpected(KotakError::auth(std::string(kStoppingOrderRefusal)));
  }
  // The read lock moves into the task with the request, so the session cannot be replaced until
  // send_mutation unlocks it, even if this coroutine is gone by then.
  auto exchange = send_mutation(client, std::move(req), std::move(held), path);
  auto joined =
      co_await broker_core::orders::run_mutation_task(where, "order " + path, std::move(exchange));
  // A task without a result does not tell whether the request had already gone out, so the outcome
  // is unknown, not refused.
  if (!joined) co_return std::unexpected(unknown_outcome("the order request task ended early"));
  co_return std::move(*joined);
}

rt::Task<std::expected<json, KotakError>> kotak_get_json(KotakRestClient client, std::string url) {
  co_return co_await market_data_get(std::move(client), std::move(url), "application/json");
}

rt::Task<std::expected<json, KotakError>> kotak_fetch_file_paths(KotakRestClient client) {
  // Passes a copy of the handle, because client is still needed for the request below.
  auto base = co_await kotak_session_base_url(client);
  co_return co_await market_data_get(std::move(client),
                                     base + "/script-details/1.0/masterscrip/file-paths",
                                     "application/x-www-form-urlencoded");
}

// Reads nothing from the session and skips the envelope rules, since the body is returned as text.
// A 401 or 429 is therefore a Kotak error here, not Auth or RateLimited.
rt::Task<std::expected<std::string, KotakError>> kotak_download_file(KotakRestClient client,
                                                                     std::string url) {
  net::Headers h;
  h.add("accept", "*/*");
  auto req = request_with("GET", std::move(url), h);
  auto response = co_await client.client.send(std::move(req));
  if (!response) co_return std::unexpected(kotak_transport_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    // An HTML error page can be large: only its start goes into the error and the logs.
    co_return std::unexpected(
        KotakError::kotak("Kotak API returned " + status_line(response->status) + ": " +
                          error::truncate_chars(response->body, kMessageChars)));
  }
  // Moved, not copied, since a file can be tens of megabytes.
  co_return std::move(response->body);
}

// The order of the tests matters: 401 and 429 must come before the general status test, which
// would flatten both into Kotak errors. The body is parsed only for a 2xx status.
std::expected<json, KotakError> kotak_read_response(const net::HttpResponse& response) {
  if (response.status == 401) {
    return std::unexpected(KotakError::auth("Kotak rejected the current credentials or session"));
  }
  std::optional<std::string> retry_after;
  if (auto v = response.headers.get("retry-after")) {
    bool visible = true;
    // Narrower than kotak_header_value_valid, which also lets bytes 128 to 255 through, so a value
    // kept here passes there and kotak_error_response can send it on. An unsuitable value is
    // dropped, and the error is still RateLimited.
    for (unsigned char c : *v) visible = visible && (c == '\t' || (c >= 32 && c <= 126));
    if (visible) retry_after = std::string(*v);
  }
  if (response.status == 429)
    return std::unexpected(KotakError::rate_limited(std::move(retry_after)));
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(
        KotakError::kotak("Kotak API returned HTTP " + status_line(response.status)));
  }
  auto doc = foundation::json::parse(response.body);
  if (!doc) {
    return std::unexpected(
        KotakError::kotak("Invalid Kotak JSON response: " + doc.error().message));
  }
  return kotak_check_envelope(std::move(*doc));
}

// Adds no rule of its own; a change to the reply rules belongs in kotak_read_response.
std::expected<json, KotakError> kotak_read_response_data(const net::HttpResponse& response) {
  return kotak_read_response(response);
}

std::expected<json, KotakError> kotak_read_response_task(const net::HttpResponse& response) {
  return kotak_read_response(response);
}

std::expected<json, KotakError> kotak_check_envelope(json document) {
  // Points into document, either at its root or at its data member, so document must not be moved
  // or changed while failing is still in use.
  const json* failing = nullptr;
  if (fails(document)) {
    failing = &document;
  } else if (document.is_object()) {
    auto data = document.find("data");
    // Looked at only when the outer object passes. In
    // {"stat":"Ok","data":{"stat":"Not_Ok","stCode":5203}} the inner object fails and its code
    // gives NoData.
    if (data != document.end() && fails(*data)) failing = &*data;
  }
  if (failing == nullptr) return document;
  // Codes matter only after a failure was found: a document with stat "Ok" and stCode 5203 has
  // already been returned unchanged.
  const auto code = st_code(*failing);
  // The HTTP headers are not at hand here, so this error carries no retry text and the local reply
  // has no Retry-After.
  if (code == 429u) return std::unexpected(KotakError::rate_limited());
  if (code == 5203u) return std::unexpected(KotakError::no_data());
  if (code == 1003u) {
    return std::unexpected(
        KotakError::auth("Kotak session is no longer valid. Reconnect and try again."));
  }
  auto message = failure_message(*failing);
  if (!message) return std::unexpected(KotakError::rejected("Kotak rejected the request"));
  return std::unexpected(KotakError::rejected(error::truncate_chars(*message, kMessageChars)));
}

}  // namespace revud_iri_diradad::kotak
