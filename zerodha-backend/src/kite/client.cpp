/*
 * Sends requests to the Kite HTTP API and turns the replies into JSON, text or an ApiError. A
 * rate-limited read takes the current session, waits for a request slot, checks that the session
 * generation is unchanged, sends, and passes the reply to parse_kite_reply, which unwraps the
 * envelope and drops a rejected session. Order changes go through kite_order_mutation, which adds
 * a placement gate and runs the exchange in a separate task, so that its outcome is recorded even
 * if the caller goes away. KiteClient is passed by value, and its copies share the session store
 * and the placement limits.
 */
#include "zerodha-backend/src/kite/client.h"

#include "broker-core/src/orders/send.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "zerodha-backend/src/broker/waits.h"
#include "zerodha-backend/src/logging/redact.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace zerodha_backend::kite {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;

namespace {

constexpr std::string_view kClientTarget = "zerodha_backend::kite::client";

// Request paths begin with a slash and are appended directly to the base, so "host//" becomes
// "host" here to avoid a doubled slash.
std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Wipes the texts of `texts` when it goes: the copies of a token made for redaction.
struct WipeTexts {
  // Keeps a reference, not a copy, so the destructor wipes whatever the vector holds at scope
  // exit, including texts appended after construction. The vector must therefore be declared first
  // and outlive this object.
  explicit WipeTexts(std::vector<std::string>& t) : texts(t) {}
  WipeTexts(const WipeTexts&) = delete;
  std::vector<std::string>& texts;
  ~WipeTexts() {
    for (auto& t : texts) foundation::crypto::wipe(t);
  }
};

std::string env_or(const char* name, std::string_view fallback) {
  auto v = foundation::net::endpoint_override(name);
  return v ? std::move(*v) : std::string(fallback);
}

}  // namespace

KiteEndpoints kite_endpoints_from_environment() {
  KiteEndpoints e;
  e.api_url = env_or("HALVEX_KITE_API_URL", kDefaultKiteApiUrl);
  e.login_url = env_or("HALVEX_KITE_LOGIN_URL", auth::kDefaultKiteLoginUrl);
  e.ticker_url = env_or("HALVEX_KITE_TICKER_URL", kDefaultKiteTickerUrl);
  return e;
}

// --- the client

KiteClient::KiteClient(std::string api_key, std::string api_secret, std::string base_url,
                       net::HttpClient http, std::shared_ptr<auth::KiteSessionStore> session,
                       std::shared_ptr<OrderPlacementLimits> placement, KiteRequestPacer pacer,
                       rt::CancellationToken shutdown)
    : api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      base_url_(std::move(base_url)),
      http_(std::move(http)),
      session_(std::move(session)),
      placement_(std::move(placement)),
      pacer_(std::move(pacer)),
      shutdown_(std::move(shutdown)) {}

// Replaces this client's pointer, not the limits behind it, so copies made earlier go on using the
// previous limits. Install before the client is copied.
void KiteClient::install_order_placement_limits(OrderPlacementLimits limits) {
  placement_ = std::make_shared<OrderPlacementLimits>(std::move(limits));
}

// The waits read the token from the client copy they were given, so this too must be called before
// copies are handed out. Until then the client holds the token it was constructed with.
void KiteClient::install_shutdown_token(rt::CancellationToken token) {
  shutdown_ = std::move(token);
}

void KiteClient::install_mutation_tasks(broker_core::orders::MutationTasks tasks) {
  mutations_ = std::move(tasks);
}

std::expected<KiteClient, std::string> new_kite_client(
    std::optional<std::string> api_key, std::optional<std::string> api_secret,
    std::shared_ptr<auth::KiteSessionStore> session, std::string base_url,
    KiteClientOptions options) {
  // A failure here is returned as an error; missing credentials are not, and become empty strings
  // below.
  auto http = net::HttpClient::create(options.http);
  if (!http) return std::unexpected("TLS client could not be initialised: " + http.error().message);
  // One clock serves both the placement limits and the pacer, so a clock passed in options
  // controls both.
  auto clock = options.clock ? options.clock : steady_monotonic_clock();
  OrderPlacementLimits::Options limit_options;
  limit_options.clock = clock;
  auto placement = std::make_shared<OrderPlacementLimits>(
      broker_core::limiter::RateLimiter(rt::CancellationToken()), std::move(limit_options));
  return KiteClient(api_key.value_or(""), api_secret.value_or(""),
                    trim_trailing_slashes(std::move(base_url)), std::move(*http),
                    std::move(session), std::move(placement), KiteRequestPacer(clock),
                    rt::CancellationToken());
}

net::Headers kite_version_header() {
  return net::Headers{{"X-Kite-Version", "3"}};
}

net::Headers kite_auth_headers(std::string_view api_key, std::string_view access_token) {
  net::Headers h = kite_version_header();
  // An API key k and an access token t give the value "token k:t".
  h.add("Authorization", "token " + std::string(api_key) + ":" + std::string(access_token));
  return h;
}

// --- replies

rt::Task<std::expected<nlohmann::json, ApiError>> parse_kite_reply(
    const KiteClient& client, const net::HttpResponse& response,
    std::optional<std::uint64_t> generation, std::vector<std::string> extra_secrets) {
  // Declared before the first exit, so the texts in extra_secrets are wiped on every path, success
  // included.
  const WipeTexts wipe_extra(extra_secrets);
  flog::info(kClientTarget, "Kite HTTP response received",
             {flog::text("operation", "broker_response"), flog::number("status", response.status)});
  // The body is parsed whatever the HTTP status is, because the envelope's own status member
  // decides between success and failure.
  auto body = foundation::json::parse(response.body);
  if (!body)
    co_return std::unexpected(ApiError::network("reply is not JSON: " + body.error().message));
  const nlohmann::json& envelope = *body;

  if (const std::string* status = foundation::json::string_member(envelope, "status");
      status != nullptr && *status == "success") {
    // A data member that is present but null counts as data and is returned as JSON null; only a
    // missing one is an error.
    const auto data = envelope.find("data");
    if (data == envelope.end()) co_return std::unexpected(ApiError::input("Missing broker data"));
    co_return *data;
  }

  const std::string error_type =
      foundation::json::string_member_or(envelope, "error_type", "BrokerError");
  if (error_type == "TokenException" && generation) {
    // Only the session that made this call; a newer one is left alone. The saved file is
    // deleted, so this runs on the blocking pool.
    auto invalidate = [store = client.session(), g = *generation] { store->invalidate_session(g); };
    // Awaited before the error is returned, so the invalidation has finished by the time the
    // caller sees the rejection.
    co_await rt::spawn_blocking(std::move(invalidate));
  }
  flog::warn(kClientTarget, "Kite request rejected",
             {flog::text("operation", "broker_response"), flog::display("error_type", error_type),
              flog::number("status", response.status)});
  const std::string message =
      foundation::json::string_member_or(envelope, "message", "Kite request failed");
  // The key, the secret and the extra secrets of this call are redacted from Kite's texts before
  // these enter the ApiError, whose message is shown to users.
  std::vector<std::string> secrets{client.api_key(), client.api_secret()};
  const WipeTexts wipe_secrets(secrets);
  for (auto& s : extra_secrets) secrets.push_back(std::move(s));
  // 403 stays 403, but an error envelope sent with 200 becomes 502. For an order change,
  // sort_mutation_reply then treats it as an unknown outcome, MarginException aside.
  const int status = response.status >= 400 ? response.status : 502;
  co_return std::unexpected(ApiError::broker(static_cast<std::uint16_t>(status),
                                             logging::redact_secrets(error_type, secrets),
                                             logging::redact_secrets(message, secrets)));
}

// --- reads

namespace {

net::HttpRequest kite_request(const KiteClient& client, std::string method, std::string_view path,
                              std::string_view access_token) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = client.base_url() + std::string(path);
  req.headers = kite_auth_headers(client.api_key(), access_token);
  return req;
}

std::string transport_text(const net::HttpError& e) {
  return e.message;
}

}  // namespace

// Sends one rate-limited GET and returns the envelope's data. The session is read first and its
// generation is carried through the call, so that the recheck after the wait and a possible
// invalidation concern the same login.
rt::Task<std::expected<nlohmann::json, ApiError>> kite_get_json(KiteClient client,
                                                                std::string path) {
  flog::info(kClientTarget, "Kite request started",
             {flog::text("operation", "broker_request"), flog::text("method", "GET"),
              flog::display("route", path)});
  const auto& store = *client.session();
  auto session = store.session_access_token();
  if (!session) co_return std::unexpected(ApiError::unauthorized());
  // The watch reports changes from here on; one that fell between reading the session and
  // subscribing is caught by the generation check after the wait.
  auto watch = store.subscribe_session_watch();
  auto slot = co_await broker::select_kite_rate_slot(client.shutdown_token(), watch, client.pacer(),
                                                     kite_rate_class(path));
  // A stop and a session change are both reported as Unauthorized, with nothing sent.
  if (!std::holds_alternative<broker::SlotGranted>(slot)) {
    co_return std::unexpected(ApiError::unauthorized());
  }
  // The slot may be granted at the moment the session changes, so the generation is confirmed once
  // more just before the token is used.
  auto current = store.check_session_generation(session->generation);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto response =
      co_await client.http().send(kite_request(client, "GET", path, session->access_token.str()));
  if (!response) co_return std::unexpected(ApiError::network(transport_text(response.error())));
  co_return co_await parse_kite_reply(client, *response, session->generation,
                                      std::vector<std::string>(1, session->access_token.str()));
}

rt::Task<std::expected<nlohmann::json, ApiError>> kite_get_data(KiteClient client,
                                                                std::string path) {
  co_return co_await kite_get_json(std::move(client), std::move(path));
}

rt::Task<std::expected<PublicProfile, ApiError>> kite_get_profile(KiteClient client) {
  co_return co_await kite_get<PublicProfile>(std::move(client), "/user/profile");
}

// Posts the items as JSON to the margin calculation. No order is placed, so a transport failure is
// reported as Network rather than as an unknown outcome, and the placement gate is not involved.
rt::Task<std::expected<nlohmann::json, ApiError>> kite_margin_estimate(KiteClient client,
                                                                       nlohmann::json items) {
  const auto& store = *client.session();
  auto session = store.session_access_token();
  if (!session) co_return std::unexpected(ApiError::unauthorized());
  // This wait is given the shutdown token but no session watch; a session change during it is
  // noticed by the generation check that follows.
  const bool slot =
      co_await wait_kite_request_slot_or_shutdown(client.pacer(), client.shutdown_token());
  if (!slot) co_return std::unexpected(ApiError::unauthorized());
  if (!store.check_session_generation(session->generation)) {
    co_return std::unexpected(ApiError::unauthorized());
  }
  // Used for the log alone: a value that is not an array logs 0 and is still sent unchanged.
  const std::size_t count = items.is_array() ? items.size() : 0;
  flog::info(kClientTarget, "Kite margin estimate requested",
             {flog::text("operation", "margin_estimate"), flog::number("count", count)});
  auto req = kite_request(client, "POST", "/margins/orders", session->access_token.str());
  req.json(items);
  auto response = co_await client.http().send(std::move(req));
  if (!response) co_return std::unexpected(ApiError::network(transport_text(response.error())));
  co_return co_await parse_kite_reply(client, *response, session->generation,
                                      std::vector<std::string>(1, session->access_token.str()));
}

rt::Task<std::expected<std::string, ApiError>> download_instrument_csv(KiteClient client) {
  flog::info(kClientTarget, "Kite instrument CSV download started",
             {flog::text("operation", "master_download")});
  auto session = client.session()->session_access_token();
  if (!session) co_return std::unexpected(ApiError::unauthorized());
  auto response = co_await client.http().send(
      kite_request(client, "GET", "/instruments", session->access_token.str()));
  if (!response) co_return std::unexpected(ApiError::network(transport_text(response.error())));
  // A 2xx body is the CSV itself, so it is returned as it came and not parsed as an envelope.
  if (response->status >= 200 && response->status <= 299) co_return std::move(response->body);
  // Any other status is read as an envelope: 403 with TokenException, for example, yields a Broker
  // error and invalidates the session.
  auto data = co_await parse_kite_reply(client, *response, session->generation,
                                        std::vector<std::string>(1, session->access_token.str()));
  if (!data) co_return std::unexpected(std::move(data.error()));
  // Reached when the envelope says success despite the HTTP status; its data is accepted only if
  // it is text.
  if (!data->is_string())
    co_return std::unexpected(ApiError::input("Invalid broker response shape"));
  co_return data->get<std::string>();
}

rt::Task<std::expected<std::string, ApiError>> download_instrument_csv_until_cancelled(
    KiteClient client, rt::CancellationToken token, rt::watch::Receiver<std::uint64_t>& session) {
  using Result = std::expected<std::string, ApiError>;
  using Out = std::variant<broker::Shutdown, broker::SessionChanged, Result>;
  auto download = [&client](broker::Selection<Out>& s) -> rt::Task<void> {
    auto bytes = co_await download_instrument_csv(client);
    s.finish(Out(std::in_place_index<2>, std::move(bytes)));
  };
  auto r =
      co_await broker::select_first<Out>(broker::shutdown_branch<Out>(token),
                                         broker::session_branch<Out>(session), std::move(download));
  // A failed download also ends the race with a Result, so its own error is returned here; a stop
  // or a session change becomes Unauthorized below.
  if (auto* done = std::get_if<Result>(&r)) co_return std::move(*done);
  co_return std::unexpected(ApiError::unauthorized());
}

// --- order mutations

std::expected<void, ApiError> validate_order_variety(std::string_view variety) {
  // The match is exact and case-sensitive, so "AMO" is refused. The variety becomes a path
  // segment, and this list keeps anything else out of the URL.
  for (std::string_view known : {"regular", "amo", "co", "iceberg", "auction"}) {
    if (variety == known) return {};
  }
  return std::unexpected(ApiError::input("Invalid broker order variety"));
}

std::expected<void, ApiError> validate_order_id(std::string_view order_id) {
  const auto invalid = [] { return std::unexpected(ApiError::input("Invalid broker order ID")); };
  if (order_id.empty() || order_id.size() > 64) return invalid();
  for (const unsigned char c : order_id) {
    // Letters, digits, hyphen and underscore cannot end a path segment or start a query. The same
    // test is applied to the ids that Kite returns.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return invalid();
  }
  return {};
}

namespace {

using MutationResult = std::expected<std::string, ApiError>;

// Sorts a Kite reply to a mutation into the order id, a definite refusal, or UnknownOutcome.
MutationResult sort_mutation_reply(std::expected<OrderAck, ApiError> reply) {
  if (!reply) {
    const ApiError& e = reply.error();
    // 400 with InputException is a refusal, 503 with GeneralException is unknown, and 503 with
    // MarginException is a refusal. NetworkException is unknown at any status, so it is tested
    // first.
    if (const auto* b = e.get_if<ApiError::Broker>()) {
      if (b->error_type == "NetworkException") return std::unexpected(ApiError::unknown_outcome());
      if (b->status >= 500 && b->error_type != "MarginException") {
        return std::unexpected(ApiError::unknown_outcome());
      }
      return std::unexpected(e);  // the definite refusal
    }
    // Unreadable body, success without data, or data that is not an acknowledgement.
    return std::unexpected(ApiError::unknown_outcome());
  }
  // Kite said success, so an order may exist even though its id cannot be used; that is unknown,
  // not a refusal.
  if (!validate_order_id(reply->order_id)) return std::unexpected(ApiError::unknown_outcome());
  return std::move(reply->order_id);
}

// Steps from sending on: once the request is handed to the network, the exchange is not
// abandoned with the caller, so its outcome is always known here.
rt::Task<MutationResult> send_mutation(KiteClient client, net::HttpRequest req,
                                       std::uint64_t generation, auth::AccessToken access_token,
                                       OutcomeRecorder record_outcome) {
  MutationResult result;
  // Once, on a kept-alive connection of the shared pool (broker-core's send-once helper).
  auto sent = co_await broker_core::orders::send_mutation_once(client.http(), std::move(req),
                                                               client.mutation_tasks());
  if (!sent) {
    // Only a failure before anything was written proves that Kite never saw the order.
    result = std::unexpected(sent.error().state == broker_core::orders::MutationState::Refused
                                 ? ApiError::network(transport_text(sent.error().error))
                                 : ApiError::unknown_outcome());
  } else {
    // The generation goes along so that a token rejected here also ends its session, and the token
    // so that it can be redacted.
    auto ack = co_await parse_kite_envelope<OrderAck>(
        client, *sent, generation, std::vector<std::string>(1, access_token.str()));
    result = sort_mutation_reply(std::move(ack));
  }
  if (result) {
    flog::info(kClientTarget, "Kite order acknowledgement received",
               {flog::text("operation", "order_mutation"), flog::display("order_id", *result)});
  } else if (error::mutation_outcome(result).is_unknown()) {
    // Kite may hold the order: said here too, as the caller may be gone (a stop, a client that
    // left).
    flog::warn(kClientTarget, "Kite order outcome unknown",
               {flog::text("operation", "order_mutation")});
  }
  // Runs inside the task, before the caller gets the result. Errors found before the exchange
  // starts do not reach the recorder; the caller sees those as the return value.
  if (record_outcome) record_outcome(result);
  co_return result;
}

}  // namespace

// Carries out one order change in a fixed order: session, placement gate, recheck, the caller's
// own check, send. An error returned before the exchange starts means that nothing was sent; from
// then on, a lost task result counts as unknown.
rt::Task<std::expected<std::string, ApiError>> kite_order_mutation(KiteClient client,
                                                                   KiteMutationRequest request) {
  const auto& store = *client.session();
  // 1.
  auto session = store.session_access_token();
  // The order was prepared for one login: with an expected generation of 7 and a current one of 8,
  // it is refused here.
  if (!session || session->generation != request.expected_generation) {
    co_return std::unexpected(ApiError::unauthorized());
  }
  // 2-3. The placement gate, raced against shutdown and a change of session.
  auto watch = store.subscribe_session_watch();
  auto slot = co_await acquire_order_placement_slot(
      client.placement_limits(), request.method == "POST", client.shutdown_token(), watch);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // 4.
  if (!store.check_session_generation(session->generation) ||
      client.shutdown_token().is_cancelled()) {
    // The gate can open just as the session changes or the back end stops, so both are tested
    // again.
    co_return std::unexpected(ApiError::unauthorized());
  }
  // 5.
  flog::info(kClientTarget, "Kite order operation started",
             {flog::text("operation", "order_mutation"), flog::display("method", request.method),
              flog::display("route", request.path)});
  // 6.
  if (request.pre_send_check) {
    // Called after the gate, where the request may have waited, so it judges the state close to
    // the time of sending. Its error is returned unchanged and nothing is sent.
    auto checked = request.pre_send_check();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // 7. The content type is set even for an empty form (a cancellation).
  auto req = kite_request(client, request.method, request.path, session->access_token.str());
  req.form(request.form);
  // 8-10 in a task of the back end's group: it runs to its end, and records its outcome, whatever
  // happens to this caller. Not run at all: the back end is stopping and nothing was sent.
  const auto where = client.mutation_tasks();
  if (where.tasks.closed()) co_return std::unexpected(ApiError::unauthorized());
  // The exchange takes the client and the token by value, so it does not depend on this
  // coroutine's frame.
  auto exchange = send_mutation(client, std::move(req), session->generation, session->access_token,
                                std::move(request.record_outcome));
  auto joined = co_await broker_core::orders::run_mutation_task(where, "order " + request.method,
                                                                std::move(exchange));
  // Without a result from the task it cannot be said whether the request went out, so the answer
  // is unknown and not a refusal.
  if (!joined) co_return std::unexpected(ApiError::unknown_outcome());
  co_return std::move(*joined);
}

rt::Task<std::expected<std::string, ApiError>> kite_place_order(
    KiteClient client, std::string variety, FormFields form, std::uint64_t expected_generation,
    PreSendCheck pre_send_check, OutcomeRecorder record_outcome) {
  auto ok = validate_order_variety(variety);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // Built first: GCC 12 mangles an aggregate temporary inside a co_await expression.
  KiteMutationRequest request{"POST",
                              "/orders/" + variety,
                              std::move(form),
                              expected_generation,
                              std::move(pre_send_check),
                              std::move(record_outcome)};
  co_return co_await kite_order_mutation(std::move(client), std::move(request));
}

rt::Task<std::expected<std::string, ApiError>> kite_modify_order(
    KiteClient client, std::string variety, std::string order_id, FormFields form,
    std::uint64_t expected_generation, PreSendCheck pre_send_check,
    OutcomeRecorder record_outcome) {
  auto ok = validate_order_variety(variety);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto id_ok = validate_order_id(order_id);
  if (!id_ok) co_return std::unexpected(std::move(id_ok.error()));
  // The fields are filled by position, so their order must match KiteMutationRequest. For variety
  // regular and id 123 the path is "/orders/regular/123".
  KiteMutationRequest request{"PUT",
                              "/orders/" + variety + "/" + order_id,
                              std::move(form),
                              expected_generation,
                              std::move(pre_send_check),
                              std::move(record_outcome)};
  co_return co_await kite_order_mutation(std::move(client), std::move(request));
}

rt::Task<std::expected<std::string, ApiError>> kite_order_request(KiteClient client,
                                                                  std::string variety,
                                                                  std::string order_id,
                                                                  std::uint64_t expected_generation,
                                                                  OutcomeRecorder record_outcome) {
  auto ok = validate_order_variety(variety);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto id_ok = validate_order_id(order_id);
  if (!id_ok) co_return std::unexpected(std::move(id_ok.error()));
  // A cancellation has an empty form and no pre-send check, so kite_order_mutation skips that
  // step.
  KiteMutationRequest request{"DELETE", "/orders/" + variety + "/" + order_id,
                              {},       expected_generation,
                              {},       std::move(record_outcome)};
  co_return co_await kite_order_mutation(std::move(client), std::move(request));
}

}  // namespace zerodha_backend::kite
