/*
 * Sends one REST request under the current session and turns the reply into JSON or a failure
 * text. A request notes the session generation, passes the gate and the rate limits, then takes
 * the session read lock and checks session and gate again, since both may have changed while it
 * waited. The read lock travels with the request until its reply is judged, so the slot cannot be
 * replaced while its token is in use; `settle` then releases it. Mutations run as tasks of the
 * client's mutation group, while reads run in the caller's coroutine and end when the client's
 * token fires.
 */
#include "dhan-backend/src/client/sender.h"

#include "broker-core/src/orders/send.h"
#include "dhan-backend/src/limits/limits.h"
#include "dhan-backend/src/normalize/orders.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"

#include <chrono>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
namespace orders = broker_core::orders;
using nlohmann::json;
using Reply = std::expected<json, std::string>;
using ReadGuard = rt::AsyncRwLock::ReadGuard;

namespace {

constexpr std::string_view kTarget = "dhan_backend::client::sender";
constexpr std::string_view kRedacted = "[redacted]";
// A session with exactly this much time left is already refused, so a request does not set out
// with a token about to run out.
constexpr auto kDispatchMargin = std::chrono::seconds(5);

Reply fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The path is appended to the base URL as it is, so it must begin with a slash and may not climb
// or carry a query: "/orders/1" passes, "orders/1", "/a/../b" and "/a?x=1" do not.
bool path_valid(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos &&
         path.find('?') == std::string_view::npos;
}

std::string_view method_name(DhanMethod method) {
  switch (method) {
    case DhanMethod::Get:
      return "GET";
    case DhanMethod::Post:
      return "POST";
    case DhanMethod::Put:
      return "PUT";
    case DhanMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// An empty value would match at every position, so it is turned away first. The search resumes
// behind the inserted mark; otherwise a value such as "red" would be found inside "[redacted]"
// again and again.
void replace_all(std::string& text, std::string_view value) {
  if (value.empty()) return;
  for (auto at = text.find(value); at != std::string::npos;
       at = text.find(value, at + kRedacted.size())) {
    text.replace(at, value.size(), kRedacted);
  }
}

// A reply as the sender reads it; `drop_session` for Dhan's authentication refusal.
struct Judged {
  Reply result;
  bool drop_session = false;
};

// Reads a reply in a fixed order of precedence. An empty body counts as an empty object, so a bare
// 2xx succeeds with {}. `row_memo` matters only when `row_members` is given. `token` may be a view
// into the session slot, so the caller must still hold the read lock.
Judged judge(const DhanClient& client, const net::HttpResponse& response, bool mutation,
             std::string_view token, std::span<const std::string_view> row_members = {},
             foundation::json::ReportRowMemo* row_memo = nullptr) {
  json value = json::object();
  if (!response.body.empty()) {
    auto parsed = row_members.empty() ? foundation::json::parse(response.body)
                  : row_memo != nullptr
                      ? foundation::json::parse_rows(response.body, row_members, *row_memo)
                      : foundation::json::parse_rows(response.body, row_members);
    if (!parsed) return {fail(kInvalidJsonText)};
    value = std::move(*parsed);
  }
  const int status = response.status;
  // Dhan may have acted on the order before failing, so the outcome is reported as unknown. Tested
  // before the error codes, so that a code in such a reply cannot turn it into a definite refusal.
  if (mutation && status >= 500 && status <= 599) return {fail(kServerFailureUnknownText)};
  const bool has_code = value.is_object() && value.contains("errorCode");
  // A 2xx status alone is not success: a 200 whose object has `errorCode` "DH-902" ends as an
  // access failure below.
  if (status >= 200 && status <= 299 && !has_code) return {std::move(value)};
  const std::string code = has_code ? normalize::dhan_json_text(value["errorCode"]) : "";
  if (status == 401 || code == "DH-901") return {fail(kAuthExpiredText), true};
  if (code == "DH-902") return {fail(kAccessUnavailableText)};
  std::string message;
  if (value.is_object()) {
    if (auto it = value.find("errorMessage"); it != value.end()) {
      message = normalize::dhan_json_text(*it);
    }
  }
  // Dhan's own words go on to callers and, for mutations, to the log, so the PIN, the TOTP key and
  // the token are blanked out before the text is built in.
  message = dhan_redact_credentials(client, std::move(message));
  replace_all(message, token);
  return {fail("Dhan API rejected request (" + std::to_string(status) + "): " + message)};
}

// Releases the read lock; then, for an authentication refusal, empties the slot if it still
// holds the session the request used.
rt::Task<Reply> settle(std::shared_ptr<const DhanClient> client, ReadGuard held, Judged judged,
                       std::uint64_t generation) {
  // Must come before the write lock, which would otherwise wait for this very reader.
  held.unlock();
  if (!judged.drop_session) co_return std::move(judged.result);
  auto write = co_await client->session->lock.write();
  auto& slot = client->session->value;
  // Another login may have slipped in between the two locks. A refusal of generation 4 must not
  // empty a slot that now holds generation 5, and if several requests are refused together only
  // the first clears it.
  if (slot && slot->session_generation == generation) {
    foundation::crypto::wipe(slot->access_token);
    slot.reset();
    write.unlock();
    client->session_changed.notify_all();
  }
  co_return std::move(judged.result);
}

std::string_view mutation_failure_text(const orders::MutationSendFailure& failure) {
  // The one case that says for certain nothing was sent; the texts below leave the outcome of the
  // order open.
  if (failure.state == orders::MutationState::Refused) return kMutationNotSentText;
  if (failure.error.message == orders::kNoAnswerBeforeStop) return kShutdownUnknownText;
  if (failure.error.kind == net::HttpError::Kind::TooLarge || failure.error.status != 0) {
    return kInterruptedText;
  }
  return kNetworkUnknownText;
}

// The send of a mutation, its reply's judgement and the log of its outcome: one task of the
// back end's mutation group, holding the read lock until the reply is judged.
rt::Task<Reply> send_mutation(std::shared_ptr<const DhanClient> client, net::HttpRequest http,
                              ReadGuard held, std::uint64_t generation, std::string operation) {
  auto sent = co_await orders::send_mutation_once(client->http, std::move(http), client->mutations);
  Judged judged;
  if (!sent) {
    judged.result = fail(mutation_failure_text(sent.error()));
  } else {
    // The read lock still held: the slot holds the session the request was sent with.
    judged = judge(*client, *sent, true, client->session->value->access_token);
  }
  // The session lock is released in here, so the log lines below are written without holding it.
  auto result = co_await settle(client, std::move(held), std::move(judged), generation);
  if (result) {
    flog::info(kTarget, "Dhan order request answered", {flog::text("operation", operation)});
  } else {
    flog::warn(kTarget, "Dhan order request failed",
               {flog::text("operation", operation), flog::display("error", result.error())});
  }
  co_return result;
}

std::string_view read_failure_text(const DhanClient& client, const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::TooLarge || error.status != 0) {
    return kInterruptedText;
  }
  if (error.kind == net::HttpError::Kind::Cancelled && client.token.is_cancelled()) {
    return kReadCancelledText;
  }
  return kReadNetworkText;
}

}  // namespace

// Covers the secrets kept in the settings. The access token is not one of them, so `judge` removes
// that itself.
std::string dhan_redact_credentials(const DhanClient& client, std::string text) {
  replace_all(text, client.settings.pin);
  replace_all(text, client.settings.totp_secret);
  return text;
}

rt::Task<Reply> dhan_send_request(DhanRequest request) {
  const auto client = request.client;
  // 1.
  if (!path_valid(request.path)) co_return fail(kInvalidPathText);
  // 2. Only the generation is kept: the token is not copied at all.
  auto current = co_await dhan_current_session_generation(client);
  if (!current) co_return std::unexpected(std::move(current.error()));
  const std::uint64_t generation = *current;
  // 3.
  const bool gated = request.mutation && request.method != DhanMethod::Delete;
  limits::GateExpectation expectation;
  if (gated) {
    // Records what the gate looked like on entry. The wait for the order queue may be long, so the
    // same expectation is checked against the gate again just before dispatch. A DELETE skips both
    // checks.
    auto entry = limits::dhan_gate_entry(client->read_order_gate(), request.expected_gate);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    expectation = *entry;
  }
  // 4.
  // Not a conditional of two awaits: GCC 12 then keeps a bitwise copy of the result and destroys
  // it at the end of the frame, freeing the text a failure moved into the reply.
  std::expected<void, std::string> admitted;
  if (request.mutation) {
    admitted = co_await limits::dhan_admit_order(client->limits, request.modification_key);
  } else {
    admitted = co_await limits::dhan_wait_path_slot(client->limits, request.path);
  }
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // 5.
  auto held = co_await client->session->lock.read();
  const auto& slot = client->session->value;
  // The emptiness test must stay first, as the others read through the slot. A different
  // generation means a new login took place during the wait; the request is then refused and not
  // sent under a session it did not start with.
  if (!slot || slot->session_generation != generation ||
      slot->expires_at - client->clock->now() <= kDispatchMargin) {
    co_return fail(kSessionChangedText);
  }
  if (client->token.is_cancelled()) co_return fail(kCancelledBeforeDispatchText);
  if (gated) {
    auto dispatch = limits::dhan_gate_dispatch(expectation, client->read_order_gate());
    if (!dispatch) co_return std::unexpected(std::move(dispatch.error()));
  }
  // 6.
  net::HttpRequest http(std::string(method_name(request.method)),
                        client->settings.rest_base_url + request.path);
  http.header("access-token", slot->access_token);
  http.header("client-id", client->settings.client_id);
  // Ready-made text wins over a JSON body when both are set.
  if (request.body_text) {
    http.json_text(std::move(*request.body_text));
  } else if (request.body) {
    http.json(*request.body);
  }
  if (request.mutation) {
    std::string operation = std::string(method_name(request.method)) + " " + request.path;
    // Tested before the task is made, while it is still certain that nothing was sent. Past this
    // point a missing result can only be reported as an unknown outcome.
    if (client->mutations.tasks.closed()) co_return fail(limits::kQueueStoppedText);
    // The read lock moves into the task, so `slot` must not be used in this branch from here on.
    // `operation` is copied because the task's name below needs it too.
    auto exchange = send_mutation(client, std::move(http), std::move(held), generation, operation);
    auto joined = co_await orders::run_mutation_task(client->mutations, "order " + operation,
                                                     std::move(exchange));
    if (!joined) co_return fail(kShutdownUnknownText);
    co_return std::move(*joined);
  }
  // Set for reads only: giving up on a read loses nothing, whereas a mutation cut off midway may
  // already have taken effect.
  http.cancel = client->token;
  auto response = co_await client->http.send(std::move(http));
  Judged judged;
  if (!response) {
    judged.result = fail(read_failure_text(*client, response.error()));
  } else {
    // Judged before `settle` releases the lock, because the token and the slot are still read
    // here.
    judged =
        judge(*client, *response, false, slot->access_token, request.row_members, request.row_memo);
  }
  co_return co_await settle(client, std::move(held), std::move(judged), generation);
}

rt::Task<Reply> dhan_send_request_task(DhanRequest request) {
  co_return co_await dhan_send_request(std::move(request));
}

}  // namespace dhan_backend::client
