/*
 * Takes one Fyers REST call from its caller to the wire and back, yielding the reply's JSON or a
 * sentence. The numbered steps of send_request run in that order because the waits for rate slots
 * can last: the session and the positions read before them are checked again after them. From step
 * 5 a read guard pins the session until judge has read the answer. A read finishes in
 * send_request, while a mutation hands its guard, token and request to mutation_exchange. The
 * sentences are data too, since fyers_mutation_outcome sorts failures by words in them.
 */
#include "fyers-backend/src/client/client.h"

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "fyers-backend/src/client/protection.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/limits/limits.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

namespace fyers_backend::client {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using broker_core::orders::MutationOutcome;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "fyers_backend::client";

constexpr std::string_view kBadPath = "Invalid Fyers request path";
constexpr std::string_view kSessionChanged =
    "Fyers session changed while queued; order was not sent";
constexpr std::string_view kStoppedBeforeDispatch =
    "Fyers request cancelled before dispatch; order was not sent";
constexpr std::string_view kReadCancelled = "Fyers request cancelled";
constexpr std::string_view kReadNetwork = "Fyers network request failed";
constexpr std::string_view kReadInvalid = "Invalid Fyers JSON response";
constexpr std::string_view kNotSent = "Fyers request could not be sent; order was not sent";
// The kUnknown sentences must keep the word "unknown", and the not-sent ones must do without it
// and without "interrupted": fyers_mutation_outcome tells a possibly live order from a refused one
// by that text alone.
constexpr std::string_view kUnknownShutdown =
    "Fyers order outcome unknown during shutdown; reconcile before retrying";
constexpr std::string_view kUnknownNetwork =
    "Fyers order outcome unknown after network failure; reconcile before retrying";
constexpr std::string_view kUnknownInvalid =
    "Fyers order outcome unknown after invalid/interrupted response";
constexpr std::string_view kUnknownServer =
    "Fyers order outcome unknown after broker server failure; reconcile before retrying";
constexpr std::string_view kUnknownNoAck =
    "Fyers order outcome unknown: broker returned no positive acknowledgement";
constexpr std::string_view kAuthExpired = "Fyers authentication expired. Sign in again.";
constexpr std::string_view kRedacted = "[redacted]";

// Reply codes that judge treats like an HTTP 401: the session is discarded. 0 must stay out of the
// list, because judge uses it for a missing or unreadable code.
constexpr std::array<std::int64_t, 5> kAuthCodes{-8, -15, -16, -17, -99};

// A session stays usable while its expiry lies more than this after now.
constexpr auto kExpiryMargin = std::chrono::seconds(5);

using Result = std::expected<json, std::string>;

// The bound is strict: at 10:00:00 a session that expires at 10:00:05 is refused and one that
// expires at 10:00:06 is accepted.
bool usable(const state::FyersSession& session, rt::SystemTime now) {
  return session.expiry > now + kExpiryMargin;
}

// A query is refused because send_request appends its own "?" and the path is written to the log.
// Two dots in a row are refused anywhere, even inside a name as in "/a..b".
bool valid_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos &&
         path.find('?') == std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view what) {
  if (what.empty()) return text;
  // The search resumes behind the marker just written. Resuming at its start would loop forever
  // for a needle such as "red", which the marker itself contains.
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kRedacted.size())) {
    text.replace(at, what.size(), kRedacted);
  }
  return text;
}

Result fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The installed probe's reading, or nothing when none is installed.
rt::Task<std::optional<state::FyersPositionsReading>> probe(
    std::shared_ptr<state::FyersClient> client) {
  auto reading = co_await client->positions_probe.lock.read();
  if (!client->positions_probe.value) co_return std::nullopt;
  co_return client->positions_probe.value();
}

rt::Task<void> stopped(rt::CancellationToken token) {
  co_await token.cancelled();
}

// The order slot, ended early by the back end's stop as well as by the front door's.
rt::Task<bool> order_slot(std::shared_ptr<limits::FyersLimits> limits) {
  auto raced = co_await rt::race(broker_core::limiter::acquire_rate_slot(limits->order_limiter),
                                 stopped(limits->stop));
  // Winning the race is not enough: an acquire that ends without a value grants no slot either.
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

// A GET body as query parameters: a flat object of texts and numbers (members in byte order).
std::optional<net::QueryPairs> query_of(const json& body) {
  if (!body.is_object()) return std::nullopt;
  net::QueryPairs pairs;
  for (const auto& [key, value] : body.items()) {
    // One member of another kind, such as a bool, null or array, refuses the whole body instead of
    // being left out.
    if (!value.is_string() && !value.is_number()) return std::nullopt;
    pairs.emplace_back(key, lib::fyers_json_text(&value));
  }
  return pairs;
}

// What Fyers answered, read by its rules; `discard` when the answer ended the session.
struct Judged {
  Result result;
  bool discard = false;
};

// Checks run in a fixed order: unreadable JSON, then for a mutation the answers that prove
// nothing, then success, then an ended session, then an ordinary rejection. A 200 with
// {"s":"error","code":-16} gets past the first three and ends the session; a read's 200 without
// `s` is a success.
Judged judge(const net::HttpResponse& response, bool mutation, const state::FyersState& state,
             std::string_view access_token, std::span<const std::string_view> row_members = {}) {
  auto parsed = row_members.empty() ? foundation::json::parse(response.body)
                                    : foundation::json::parse_rows(response.body, row_members);
  // Tested before the status, so a 502 with an HTML page reads as an invalid response; for a
  // mutation that is still an unknown outcome.
  if (!parsed) return {fail(mutation ? kUnknownInvalid : kReadInvalid)};
  const bool success_status = response.status >= 200 && response.status <= 299;
  // contains is asked first because operator[] on a mutable object would add a missing "s" to the
  // body that is later returned.
  const json* s = parsed->is_object() && parsed->contains("s") ? &(*parsed)["s"] : nullptr;
  const bool ok = s != nullptr && s->is_string() && s->get_ref<const std::string&>() == "ok";
  const bool error = s != nullptr && s->is_string() && s->get_ref<const std::string&>() == "error";
  if (mutation) {
    // A 5xx outranks the envelope: even with `s` as "error" the order may have been taken, and no
    // code in such a reply ends the session.
    if (response.status >= 500 && response.status <= 599) return {fail(kUnknownServer)};
    if (success_status && !ok && !error) return {fail(kUnknownNoAck)};
  }
  if (success_status && !error) return {std::move(*parsed)};

  std::int64_t code = 0;
  const json* message = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("code"); it != parsed->end() && it->is_number_integer()) {
      // The JSON library stores a parsed non-negative integer as unsigned, so it can exceed the
      // signed range; 9223372036854775808 leaves the code at 0. Negative codes take the other
      // branch.
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          code = static_cast<std::int64_t>(v);
        }
      } else {
        code = it->get<std::int64_t>();
      }
    }
    if (auto it = parsed->find("message"); it != parsed->end()) message = &*it;
  }
  if (response.status == 401 ||
      std::find(kAuthCodes.begin(), kAuthCodes.end(), code) != kAuthCodes.end()) {
    return {fail(kAuthExpired), true};
  }
  std::string text = message != nullptr && (message->is_string() || message->is_number())
                         ? lib::fyers_json_text(message)
                         : std::string();
  // Fyers' message may echo credentials, and this text is both logged and shown, so the secret and
  // the token are masked first.
  text = replace_all(fyers_redact_app_secret(state, std::move(text)), access_token);
  return {std::unexpected("Fyers rejected request (" + std::to_string(code) + "): " + text)};
}

void log_outcome(std::string_view method, std::string_view path, const Result& result,
                 bool mutation) {
  if (result) {
    if (mutation) {
      flog::info(
          kTarget, "Fyers order request answered",
          {flog::text("method", std::string(method)), flog::text("path", std::string(path))});
    } else {
      HZ_LOG(flog::Level::Debug, kTarget, "Fyers request answered",
             flog::text("method", std::string(method)), flog::text("path", std::string(path)));
    }
    return;
  }
  flog::warn(kTarget, mutation ? "Fyers order request failed" : "Fyers request failed",
             {flog::text("method", std::string(method)), flog::text("path", std::string(path)),
              flog::text("error", result.error())});
}

// The sent mutation's whole exchange, in a task of the back end's group: the send once, the
// answer read and judged, the session's read side let go only then, the outcome logged.
rt::Task<Result> mutation_exchange(std::shared_ptr<state::FyersState> state, net::HttpRequest req,
                                   rt::AsyncRwLock::ReadGuard held, std::uint64_t generation,
                                   foundation::crypto::WipedString access_token, std::string method,
                                   std::string path) {
  auto client = state->client;
  auto sent =
      co_await broker_core::orders::send_mutation_once(client->http, std::move(req), state->tasks);
  Judged judged;
  if (sent) {
    judged = judge(*sent, true, *state, access_token);
  } else {
    const auto& failure = sent.error();
    // Of these branches only this one proves that nothing left, so it alone gets a sentence that
    // reads as refused.
    if (failure.state == broker_core::orders::MutationState::Refused) {
      judged.result = fail(kNotSent);
    } else if (failure.error.kind == net::HttpError::Kind::Timeout &&
               failure.error.message == broker_core::orders::kNoAnswerBeforeStop) {
      judged.result = fail(kUnknownShutdown);
    } else if (failure.error.status != 0) {
      judged.result = fail(kUnknownInvalid);
    } else {
      judged.result = fail(kUnknownNetwork);
    }
  }
  // Released before the discard, which has to change the slot this guard keeps writers away from.
  // The generation names the session the answer belongs to.
  held.unlock();
  if (judged.discard) co_await state::fyers_discard_session(client, generation);
  log_outcome(method, path, judged.result, true);
  co_return std::move(judged.result);
}

// A request's result, and whether its mutation exchange has logged it already.
struct Sent {
  // The conversion is implicit so that send_request can co_return fail(...) directly. A bare
  // std::unexpected would need two conversions, hence the Result(...) around it there. `logged`
  // stays false, which leaves the logging to fyers_send_request.
  Sent(Result r, bool l = false) : result(std::move(r)), logged(l) {}  // NOLINT: from a result
  Result result;
  bool logged = false;
};

rt::Task<Sent> send_request(std::optional<std::uint64_t> expected_version, std::string method,
                            std::shared_ptr<state::FyersState> state, std::string path,
                            std::optional<json> body, bool mutation,
                            std::span<const std::string_view> row_members) {
  auto client = state->client;
  // 1. The path, before anything else.
  if (!valid_path(path)) co_return fail(kBadPath);
  // 2. The session of this moment; only its generation is kept.
  std::uint64_t generation = 0;
  {
    auto session = co_await fyers_current_session(state);
    if (!session) co_return Result(std::unexpected(std::move(session.error())));
    generation = session->session_generation;
  }
  // 3. Readiness, and what the positions must still be after the waits.
  const bool checks_positions = mutation && method != "DELETE";
  std::optional<state::FyersPositionsReading> expectation;
  if (checks_positions) {
    auto reading = co_await probe(client);
    if (reading && !reading->ready) co_return fail(kFyersNotReady);
    // A version given by the caller wins over the reading just taken. If the order was planned at
    // version 7 and the probe already says 8, step 7 refuses it, although nothing moved while it
    // queued.
    expectation = expected_version
                      ? std::optional(state::FyersPositionsReading{true, *expected_version})
                      : reading;
  }
  // 4. The bucket; a mutation then its order slot.
  if (mutation) {
    // Both waits end before step 5 takes the session lock, so a long queue does not hold up a
    // writer of the session.
    auto admitted = co_await limits::fyers_wait_request_slot(
        client->limits, client->limits->general, limits::kFyersGeneralLimits);
    if (!admitted) co_return Result(std::unexpected(std::move(admitted.error())));
    if (!co_await order_slot(client->limits)) co_return fail(kFyersBrokerStopping);
  } else {
    auto admitted = co_await limits::fyers_acquire_rate_limit(client->limits, path);
    if (!admitted) co_return Result(std::unexpected(std::move(admitted.error())));
  }
  // 5. The same sign-in, still usable; held until the answer is judged.
  auto held = co_await client->session.lock.read();
  const auto& slot = client->session.value;
  // A new sign-in during the wait refuses the request even if the new session is usable: queued
  // under generation 4, it does not go out under 5.
  if (!slot || slot->session_generation != generation || !usable(*slot, state->clock->now())) {
    co_return fail(kSessionChanged);
  }
  // 6.
  if (client->stop.is_cancelled()) co_return fail(kStoppedBeforeDispatch);
  // 7. The positions the order was planned against.
  if (checks_positions) {
    auto now = co_await probe(client);
    // Without a probe there is nothing to compare and the order goes on. A probe installed after
    // step 3, with no version from the caller, has no expectation to match and refuses it.
    if (now && !(expectation && expectation->ready && *now == *expectation)) {
      co_return fail(kFyersPositionsChanged);
    }
  }
  // 8.
  const bool data = limits::fyers_is_data_path(path);
  std::string url = (data ? client->settings.data_base_url : client->settings.rest_base_url) + path;
  // 9. A protected order priced now.
  if (mutation) {
    // Runs after the queue so that the price comes from the quote at dispatch. An error stops the
    // order, an empty value keeps the body as it is, and a body inside replaces the old one.
    auto priced = co_await fyers_apply_protection_hook(body, client);
    if (!priced) co_return Result(std::unexpected(std::move(priced.error())));
    if (*priced) body = std::move(**priced);
  }
  // 10-11.
  foundation::crypto::WipedString access_token = slot->access_token;
  net::HttpRequest req(method, "");
  // This path takes the bare token; the others take app id and token joined by a colon. With id
  // "A1" and token "T" that is "T" against "A1:T".
  if (path == "/symbol-token") {
    req.header("Authorization", access_token);
  } else {
    req.header("Authorization", client->settings.app_id + ":" + access_token);
  }
  if (body && method == "GET") {
    auto pairs = query_of(*body);
    if (!pairs) co_return fail(mutation ? kUnknownNetwork : kReadNetwork);
    if (!pairs->empty()) url += "?" + net::form_encode_pairs(*pairs);
  } else if (body) {
    req.json_text(foundation::json::write(*body));
  }
  req.url = std::move(url);

  if (mutation) {
    // 12-15 in a task of the back end's group: it runs to its end, and logs its outcome,
    // whatever happens to this caller.
    if (state->tasks.tasks.closed()) co_return fail(kStoppedBeforeDispatch);
    flog::info(kTarget, "Fyers order request sent",
               {flog::text("method", std::string(method)), flog::text("path", std::string(path))});
    const auto where = state->tasks;
    // The exchange owns the guard, the token and the request from here on, so `held`, `slot` and
    // `access_token` must not be used below.
    auto exchange = mutation_exchange(state, std::move(req), std::move(held), generation,
                                      std::move(access_token), method, path);
    auto joined = co_await broker_core::orders::run_mutation_task(
        where, "order " + method + " " + path, std::move(exchange));
    // No result came back from the task and the order may already have left, so its outcome is
    // unknown. `logged` stays false here, so fyers_send_request logs this sentence.
    if (!joined) co_return fail(kUnknownShutdown);
    co_return Sent(std::move(*joined), true);
  }

  // 12. A read races the stop.
  auto raced = co_await rt::race(client->http.send(std::move(req)), stopped(client->stop));
  if (raced.index() == 1) co_return fail(kReadCancelled);
  auto& sent = std::get<0>(raced);
  // The send that lost to the stop ends with its own cancellation as its value.
  if (!sent && sent.error().kind == net::HttpError::Kind::Cancelled &&
      client->stop.is_cancelled()) {
    co_return fail(kReadCancelled);
  }
  if (!sent) co_return fail(sent.error().status != 0 ? kReadInvalid : kReadNetwork);
  // 13-15.
  auto judged = judge(*sent, false, *state, access_token, row_members);
  held.unlock();
  if (judged.discard) co_await state::fyers_discard_session(client, generation);
  co_return Sent(std::move(judged.result));
}

}  // namespace

// The lock is released on return, so the copy can be out of date at once; send_request therefore
// compares the generation again under the lock.
rt::Task<std::expected<state::FyersSession, std::string>> fyers_current_session(
    std::shared_ptr<state::FyersState> state) {
  auto reading = co_await state->client->session.lock.read();
  const auto& slot = state->client->session.value;
  if (slot && usable(*slot, state->clock->now())) co_return *slot;
  co_return std::unexpected(std::string(kFyersSessionUnavailable));
}

std::string fyers_redact_app_secret(const state::FyersState& state, std::string text) {
  return replace_all(std::move(text), state.client->settings.app_secret);
}

rt::Task<std::expected<json, std::string>> fyers_send_request(
    std::optional<std::uint64_t> expected_positions_version, std::string method,
    std::shared_ptr<state::FyersState> state, std::string path, std::optional<json> body,
    bool is_order_mutation, std::span<const std::string_view> row_members) {
  auto sent = co_await send_request(expected_positions_version, method, std::move(state), path,
                                    std::move(body), is_order_mutation, row_members);
  // A mutation that reached its exchange logged its outcome there, whoever still waits for it.
  if (!sent.logged) log_outcome(method, path, sent.result, is_order_mutation);
  co_return std::move(sent.result);
}

MutationOutcome<std::string> fyers_mutation_outcome(
    const std::expected<json, std::string>& result) {
  if (result) {
    std::string id;
    if (result->is_object()) {
      if (auto it = result->find("id"); it != result->end()) id = lib::fyers_json_text(&*it);
    }
    // A reply without an id still counts as acknowledged: {"s":"ok"} gives an outcome with no id,
    // not an unknown one.
    return MutationOutcome<std::string>::acknowledged(id.empty() ? std::nullopt
                                                                 : std::optional(std::move(id)));
  }
  const auto& text = result.error();
  if (text.find("unknown") != std::string::npos || text.find("interrupted") != std::string::npos) {
    return MutationOutcome<std::string>::unknown(text);
  }
  return MutationOutcome<std::string>::refused(text);
}

rt::Task<bool> fyers_sleep_or_stop(std::shared_ptr<state::FyersState> state,
                                   rt::TimePoint deadline) {
  const auto& stop = state->client->stop;
  // Answers an earlier stop without starting the sleep, even when the deadline has already passed.
  if (stop.is_cancelled()) co_return false;
  auto stopped = stop.cancelled();
  auto sleeping = state->client->limits->clock->sleep_until(deadline);
  auto first = co_await rt::race(std::move(stopped), std::move(sleeping));
  // The stop is the first entrant here, unlike in the other races of this file, so index 1 means
  // the deadline was reached.
  co_return first.index() == 1;
}

}  // namespace fyers_backend::client
