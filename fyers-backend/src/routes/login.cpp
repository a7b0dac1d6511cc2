/*
 * Runs the browser sign-in from start to finish, reports the session and signs out. fyers_login
 * leaves a pending state in the client and hands out the URL that carries it; the callback spends
 * that state, swaps the code for tokens, checks the profile and only then stores a session. Each
 * step returns an error text that ends the chain, so a stored session has passed them all.
 * Callback and logout hold the client's sign_in_gate while they change the session, whereas
 * fyers_login takes only the pending_login lock.
 */
#include "fyers-backend/src/routes/login.h"

#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/lib/sign_in.h"
#include "fyers-backend/src/limits/limits.h"
#include "fyers-backend/src/state/publish.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace net = foundation::net;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "fyers_backend::routes::login";
// Measured on the limiter's clock, the one that also stamps the pending login, so that both ends
// of the subtraction come from the same source.
constexpr auto kLoginStateLifetime = std::chrono::seconds(600);
// Keeps a session from being stored that would end almost as soon as it began.
constexpr auto kLeastTokenLife = std::chrono::seconds(30);

using Outcome = std::expected<json, std::string>;

Outcome refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The token exchange's reply: the access token and its market data key, both registered.
struct Exchanged {
  foundation::crypto::WipedString access_token;
  foundation::crypto::WipedString hsm_key;
  // The moment the session ends, which may be earlier than the token's own exp claim.
  rt::SystemTime expiry;
};

// Takes ownership of the code and returns tokens only when the reply, its claims and the expiry
// have all passed; the caller stores nothing on an error.
rt::Task<std::expected<Exchanged, std::string>> exchange_code(
    std::shared_ptr<state::FyersState> state, foundation::crypto::WipedString code) {
  auto& client = *state->client;
  const auto& settings = client.settings;
  foundation::crypto::WipedString hash = fyers_app_id_hash(settings.app_id, settings.app_secret);
  // Registered before the request is built, so the hash is known to redaction by the time anything
  // about the exchange could be logged.
  flog::register_secret(hash);
  json body(json::value_t::object);
  body["appIdHash"] = std::string_view(hash);
  body["code"] = std::string_view(code);
  body["grant_type"] = "authorization_code";
  net::HttpRequest request("POST", settings.rest_base_url + "/validate-authcode");
  request.json_text(foundation::crypto::WipedString(foundation::json::write(body)));
  // Assigning a string_view to a json value makes a plain string copy. The request already has its
  // own serialised text, so these two copies are wiped here rather than left for an ordinary
  // destructor.
  foundation::crypto::wipe(body["appIdHash"].get_ref<std::string&>());
  foundation::crypto::wipe(body["code"].get_ref<std::string&>());
  request.cancel = client.stop;
  auto sent = co_await client.http.send(std::move(request));
  // Tested before the result, so a stop is reported as a cancellation rather than a failed
  // exchange, and a reply that arrived during the stop is dropped.
  if (client.stop.is_cancelled()) co_return std::unexpected(std::string("Fyers login cancelled"));
  if (!sent) co_return std::unexpected(std::string("Fyers token exchange failed"));
  foundation::crypto::WipedString text = std::move(sent->body);
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(std::string("Fyers authorization code was rejected. Sign in again."));
  }
  auto reply = foundation::json::parse(text);
  if (!reply) co_return std::unexpected(std::string("Invalid Fyers token response"));
  // A 2xx status is not enough: the reply must also carry the string "ok" in its s member, so a
  // missing or non-string s is refused too.
  const auto* s = foundation::json::string_member(*reply, "s");
  if (s == nullptr || *s != "ok") {
    co_return std::unexpected(std::string(
        "Fyers token exchange was rejected. Check app credentials and registered redirect URL."));
  }
  // Every token the reply carries is registered before anything else can log it.
  for (const auto* key : {"access_token", "refresh_token"}) {
    if (const auto* token = foundation::json::string_member(*reply, key)) {
      flog::register_secret(*token);
    }
  }
  const auto* access = foundation::json::non_empty_string_member(*reply, "access_token");
  if (access == nullptr) co_return std::unexpected(std::string("Fyers access token missing"));
  Exchanged out;
  // The copy has to come before the loop below, which wipes the very string that access points to;
  // access must not be read after it.
  out.access_token = std::string(*access);
  // Wipes the top-level strings of the parsed reply, the refresh token included, which is
  // registered for redaction but not kept.
  for (auto& [key, value] : reply->items()) {
    if (value.is_string()) foundation::crypto::wipe(value.get_ref<std::string&>());
  }
  auto claims = lib::fyers_token_claims(out.access_token);
  if (!claims) co_return std::unexpected(std::move(claims.error()));
  // Done ahead of the expiry checks, so the key is registered even when one of them ends the
  // sign-in.
  if (const auto* key =
          claims->is_object() ? foundation::json::string_member(*claims, "hsm_key") : nullptr) {
    flog::register_secret(*key);
  }
  const auto exp =
      claims->is_object() ? foundation::json::integer_member(*claims, "exp") : std::nullopt;
  if (!exp) co_return std::unexpected(std::string("Fyers token expiry missing"));
  // Seconds that the nanosecond clock can hold.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The limit is 9,223,372,036 s, since the integer division rounds down. Anything beyond it in
  // either direction would overflow the 64-bit nanosecond count when the time point below is
  // formed.
  if (*exp > kMaxSeconds || *exp < -kMaxSeconds) {
    co_return std::unexpected(std::string("Invalid Fyers token expiry"));
  }
  const auto now = state->clock->now();
  const rt::SystemTime token_end{std::chrono::seconds(*exp)};
  // A token that claims to run past the next daily reset is cut to that reset; one that ends
  // sooner keeps its own end.
  out.expiry = std::min(token_end, lib::fyers_next_daily_reset(now));
  // The comparison is strict: 31 s left passes, exactly 30 s is refused. Because it tests the
  // capped expiry, a sign-in 20 s before the daily reset is refused however long the token itself
  // would last.
  if (!(now + kLeastTokenLife < out.expiry)) {
    co_return std::unexpected(std::string("Fyers returned an expired token"));
  }
  // claims is certain to be an object here, because exp is only found in one.
  const auto* hsm = foundation::json::non_empty_string_member(*claims, "hsm_key");
  if (hsm == nullptr) co_return std::unexpected(std::string("Fyers market data key missing"));
  out.hsm_key = std::string(*hsm);
  co_return out;
}

// The profile's `data`, which must name the configured client.
rt::Task<std::expected<json, std::string>> validate_profile(
    std::shared_ptr<state::FyersState> state, const foundation::crypto::WipedString& token) {
  auto& client = *state->client;
  // The slot is taken before the request is built, and a refusal from the limiter goes back as the
  // error with nothing sent.
  if (auto slot = co_await limits::fyers_acquire_rate_limit(client.limits, "/profile"); !slot) {
    co_return std::unexpected(std::move(slot.error()));
  }
  net::HttpRequest request("GET", client.settings.rest_base_url + "/profile");
  // The header value is the app id, a colon and the access token, so it is as secret as the token
  // and is held in the same string type.
  foundation::crypto::WipedString authorization = client.settings.app_id + ":" + token;
  request.header("Authorization", authorization);
  request.cancel = client.stop;
  auto sent = co_await client.http.send(std::move(request));
  if (!sent) co_return std::unexpected(std::string("Fyers profile validation failed"));
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(std::string("Fyers profile validation rejected the token"));
  }
  auto reply = foundation::json::parse(sent->body);
  if (!reply) co_return std::unexpected(std::string("Invalid Fyers profile response"));
  const auto* s = foundation::json::string_member(*reply, "s");
  const auto* data = foundation::json::find_member(*reply, "data");
  const auto* fy_id = data != nullptr && data->is_object()
                          ? foundation::json::string_member(*data, "fy_id")
                          : nullptr;
  // A missing data object leaves fy_id null, so it fails here as well. The match with the
  // configured client id stops a browser signed in to a different account from becoming this back
  // end's session.
  if (s == nullptr || *s != "ok" || fy_id == nullptr || *fy_id != client.settings.client_id) {
    co_return std::unexpected(std::string("Fyers login returned another client account"));
  }
  co_return *data;
}

// Expects the caller to hold sign_in_gate, which keeps another callback or a logout from running
// between the state check and the store.
rt::Task<Outcome> complete_sign_in(std::shared_ptr<state::FyersState> state,
                                   broker_core::routes::QueryMap query) {
  auto& client = *state->client;
  foundation::crypto::WipedString code;
  // The code is moved out of the query and registered before the state is checked, so a refused
  // callback's code is redacted as well.
  if (auto found = query.find("auth_code"); found != query.end()) {
    code = std::move(found->second);
    flog::register_secret(code);
  }
  // A callback without a state compares as an empty string, which cannot equal the 32 hex digits
  // that fyers_login stores.
  const std::string given_state = query.contains("state") ? query.at("state") : std::string();
  {
    auto pending = co_await client.pending_login.lock.write();
    auto& slot = client.pending_login.value;
    const auto now = client.limits->clock->now();
    // The age is cut to whole seconds: 599.9 s counts as 599 and passes, 600 s is refused.
    const bool accepted =
        slot && slot->state == given_state &&
        std::chrono::duration_cast<std::chrono::seconds>(now - slot->created) < kLoginStateLifetime;
    if (!accepted) co_return refused(kFyersLoginStateInvalid);
    // Spent before the code is looked at, so a state works once: a replayed callback, or a retry
    // after any later failure, needs a new fyers_login. The lock is released right after, before
    // the network calls.
    slot.reset();
  }
  // A code of 16,384 bytes passes and one of 16,385 is refused.
  if (code.empty() || code.size() > kFyersAuthCodeLimit || client.stop.is_cancelled()) {
    co_return refused(kFyersAuthCodeInvalid);
  }
  auto exchanged = co_await exchange_code(state, std::move(code));
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  auto profile = co_await validate_profile(state, exchanged->access_token);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  // Last look at the stop before the session is replaced, since the profile request may have taken
  // a while.
  if (client.stop.is_cancelled()) co_return refused("Fyers login cancelled");
  co_await state::fyers_store_session(
      state->client,
      state::FyersSession(std::move(exchanged->access_token), std::move(exchanged->hsm_key),
                          std::move(*profile), state::fyers_next_session_generation(),
                          exchanged->expiry));
  co_return json{{"message", kFyersConnected}, {"success", true}};
}

}  // namespace

std::string fyers_app_id_hash(std::string_view app_id, std::string_view app_secret) {
  foundation::crypto::WipedString joined;
  // Reserving the full length keeps the appends from reallocating and copying the secret between
  // buffers. For "A1" and "xyz" it is 2 + 1 + 3 = 6 bytes, "A1:xyz".
  joined.reserve(app_id.size() + 1 + app_secret.size());
  joined += app_id;
  joined += ':';
  joined += app_secret;
  return foundation::crypto::sha256_hex(joined);
}

rt::Task<json> fyers_session_status(std::shared_ptr<state::FyersState> state) {
  // Logged in means a current session exists at this moment; user_id follows from the same
  // reading, so the two fields agree.
  const bool logged_in = (co_await client::fyers_current_session(state)).has_value();
  json reply(json::value_t::object);
  reply["credentials_configured"] = true;
  reply["data_active"] = state->market_feed_live.load();
  reply["error"] = state::fyers_last_error(*state);
  reply["logged_in"] = logged_in;
  reply["restoring_session"] = false;
  reply["success"] = true;
  reply["user_id"] = logged_in ? json(state->client->settings.client_id) : json(nullptr);
  co_return reply;
}

rt::Task<Outcome> fyers_login(std::shared_ptr<state::FyersState> state) {
  auto& client = *state->client;
  auto id = foundation::crypto::Uuid::random_v4();
  if (!id) co_return refused("Unable to start Fyers sign-in");
  std::string login_state = id->to_hex();
  const std::string endpoint = client.settings.rest_base_url + "/generate-authcode";
  // Checked before the pending slot is touched, so a failure here leaves an earlier sign-in still
  // able to complete.
  if (!net::parse_url(endpoint)) co_return refused("Invalid Fyers authorization endpoint");
  // The separator is "&" when the configured base already brought a "?" into the endpoint. The URL
  // copies login_state, so it must be built before the move into the slot below.
  const std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
                          net::form_encode_pairs({{"client_id", client.settings.app_id},
                                                  {"redirect_uri", client.settings.redirect_uri},
                                                  {"response_type", "code"},
                                                  {"state", login_state}});
  {
    auto pending = co_await client.pending_login.lock.write();
    // Overwrites the slot, so only the latest login can complete; the callback of an earlier
    // browser tab is refused.
    client.pending_login.value =
        state::FyersPendingLogin{std::move(login_state), client.limits->clock->now()};
  }
  co_return json{{"login_url", url}, {"success", true}};
}

rt::Task<Outcome> fyers_login_callback(std::shared_ptr<state::FyersState> state,
                                       broker_core::routes::QueryMap query) {
  // Held until the outcome is known, network calls included, so a logout that arrives meanwhile
  // waits and then clears the session just stored.
  auto gate = co_await state->client->sign_in_gate.write();
  auto outcome = co_await complete_sign_in(state, std::move(query));
  if (outcome) {
    {
      // Cleared only on success; a refused sign-in leaves the earlier error for the status route
      // to report.
      std::lock_guard lk(state->last_error_mu);
      state->last_error.clear();
    }
    flog::info(kTarget, "Fyers sign-in completed");
  } else {
    flog::warn(kTarget, "Fyers sign-in refused", {flog::text("error", outcome.error())});
  }
  co_return outcome;
}

rt::Task<json> fyers_logout(std::shared_ptr<state::FyersState> state) {
  {
    // Same order as the callback, the gate first and pending_login inside it; taking them the
    // other way round could deadlock. Dropping the pending state also makes a sign-in page still
    // open in the browser useless.
    auto gate = co_await state->client->sign_in_gate.write();
    {
      auto pending = co_await state->client->pending_login.lock.write();
      state->client->pending_login.value.reset();
    }
    co_await state::fyers_clear_session(state->client);
  }
  // fyers_session_status reports this flag as data_active.
  state->market_feed_live.store(false);
  state->order_feed_live.store(false);
  {
    std::lock_guard lk(state->trading_mu);
    state->trading.synced = false;
  }
  flog::info(kTarget, "Fyers signed out");
  co_return json{{"success", true}};
}

}  // namespace fyers_backend::routes
