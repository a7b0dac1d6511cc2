// The Fyers browser sign-in, logout and status through the Fyers router, against the fake's login
// page and token exchange; in-process and over real sockets; and what reaches the log.
#include "fyers-backend/src/routes/login.h"
#include "fyers-backend/tests/routes_rig.h"

#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/lib/sign_in.h"
#include "fyers-backend/src/state/publish.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace fyers_test {
namespace {

namespace flog = foundation::log;
using nlohmann::json;
using testing::fakes::fyers::FakeFyersTokenShape;
using testing::fakes::fyers::fyers_access_token;
using testing::fakes::fyers::fyers_auth_refusal;
using testing::fakes::fyers::fyers_dropped;
using testing::fakes::fyers::fyers_error;
using testing::fakes::fyers::fyers_ok;
using testing::fakes::fyers::fyers_stall;

// Callback replies are compared with this whole object, so an added key fails as surely as a
// changed text. The socket test compares its dump byte for byte.
const json kConnected = {{"message", "Fyers connected. You may return to Halvex Zurove."},
                         {"success", true}};
// One text answers a replaced, used, expired, empty or logged-out state, so the person signing in
// cannot tell which it was; the remedy is the same in each case.
const std::string kStateInvalid = "Fyers login state is invalid or expired. Start sign-in again.";
// Shared by a missing code, a code over the length limit, a refusal on the login page and a back
// end that is stopping.
const std::string kCodeInvalid = "Invalid or cancelled Fyers authentication code";

// Whole seconds since the epoch, the unit of a token's `exp` claim. The cast drops any fraction,
// so the exact expiry check of now + 31 s further down needs the test's wall clock to stand on a
// whole second.
std::int64_t seconds_of(rt::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class FyersLogin : public FyersRoutesRig {
 protected:
  // Runs the asynchronous lookup to its end on the rig's runtime, so each call sees the session as
  // the last request left it. When no session is held the result is nullopt.
  std::optional<FyersSession> session() {
    auto held = rt_.block_on(fyers_backend::client::fyers_current_session(state_));
    if (!held) return std::nullopt;
    return std::move(*held);
  }
  // Both values are form-encoded, so their characters cannot break the query. An empty string
  // still sends its parameter, which is a different case from leaving `auth_code` out.
  RouteReply callback(const std::string& login_state, const std::string& code) {
    return call("GET", "/api/auth/fyers/callback?" +
                           net::form_encode_pairs({{"auth_code", code}, {"state", login_state}}));
  }
  // A code the fake issued for a login started now.
  std::pair<std::string, std::string> fresh_code() {
    // Starting this login replaces any pending one, so a state taken earlier stops working. The
    // callback is left to the test, which decides when, and whether, the pair is used.
    auto login = call("GET", "/api/auth/fyers/login");
    auto back = query_of(visit_login_page(login.body.value("login_url", "")));
    return {back["state"], back["auth_code"]};
  }
};

TEST_F(FyersLogin, TheLoginUrlCarriesTheFourPairsInOrder) {
  // A body sent along with the GET has no effect on the reply.
  auto reply = call("GET", "/api/auth/fyers/login", R"({"ignored":true})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], true);
  const std::string url = reply.body["login_url"];
  // The pairs are compared after decoding, so the redirect address can be written plainly below.
  // Without a '?' the npos + 1 wraps to 0 and the whole URL is parsed; the checks then fail
  // instead of throwing.
  const auto pairs = net::parse_query(url.substr(url.find('?') + 1));
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(url.substr(0, url.find('?')), fake_.api_url() + "/generate-authcode");
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"client_id", "XC4EOD1ZB6-100"}));
  EXPECT_EQ(pairs[1].first, "redirect_uri");
  EXPECT_EQ(pairs[1].second, "http://127.0.0.1:3000/api/auth/fyers/callback");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"response_type", "code"}));
  EXPECT_EQ(pairs[3].first, "state");
  const auto& login_state = pairs[3].second;
  // A UUID's 16 bytes as 32 hex digits without hyphens. The size is asserted first because a fixed
  // index into the text follows.
  ASSERT_EQ(login_state.size(), 32u);
  // `isxdigit` accepts A to F as well, so the second condition is what demands lower case.
  EXPECT_TRUE(std::all_of(login_state.begin(), login_state.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // With the hyphens removed, the version digit follows the first two groups of 8 and 4 digits,
  // which puts it at index 12.
  EXPECT_EQ(login_state[12], '4');  // a version-4 UUID
  // Each login must draw a new state; a repeated one would let an old callback match a later
  // login.
  EXPECT_NE(start_login(), login_state);
}

// Expiry is the earlier of the token's own end and the next morning reset. A day-long token taken
// at 09:30 IST on 5 March would last until 09:30 on the 6th, so the reset at 06:30 IST cuts it
// short; less the offset of 5:30 that is 01:00 UTC.
TEST_F(FyersLogin, AWholeSignInStoresTheSessionUntilTheNextMorningReset) {
  // An error is put in place beforehand so that the empty `error` in the status reply shows that
  // signing in cleared it.
  fyers_backend::state::fyers_report_error(state(), "Fyers market socket failed");
  auto reply = sign_in_through_browser();
  EXPECT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body, kConnected);
  auto held = session();
  ASSERT_TRUE(held);
  ASSERT_EQ(fake_.issued_tokens().size(), 1u);
  EXPECT_EQ(std::string_view(held->access_token), fake_.issued_tokens()[0]);
  // This key is not fetched separately: it is a claim inside the access token, which is why a
  // token without it is refused in the failure table below.
  EXPECT_TRUE(std::string_view(held->hsm_key).starts_with("fake-hsm-key-"));
  EXPECT_EQ(held->profile["fy_id"], "XY01234");
  EXPECT_NE(held->session_generation, 0u);
  // A token valid for a day ends at 06:30 IST after the sign-in (09:30 IST on 5 March).
  EXPECT_EQ(held->expiry, at("2026-03-06T01:00:00+00:00"));
  auto status = call("GET", "/api/auth/fyers/status");
  EXPECT_EQ(status.body["logged_in"], true);
  EXPECT_EQ(status.body["user_id"], "XY01234");
  EXPECT_EQ(status.body["error"], "");
  // The exchange went out as the published sample has it.
  const auto exchange = fake_.rest_calls("/api/v3/validate-authcode");
  ASSERT_EQ(exchange.size(), 1u);
  // No access token exists yet at this step, so the request carries none and proves the app's
  // identity through `appIdHash` instead.
  EXPECT_FALSE(exchange[0].headers.contains("authorization"));
  const auto sent = foundation::json::parse(exchange[0].body).value();
  EXPECT_EQ(sent["grant_type"], "authorization_code");
  EXPECT_EQ(sent["code"], fake_.issued_codes().at(0));
  // The secret enters this field only as part of a SHA-256 digest over "app id:secret".
  EXPECT_EQ(sent["appIdHash"],
            foundation::crypto::sha256_hex(std::string("XC4EOD1ZB6-100:test-app-secret")));
  // A second sign-in takes a later generation.
  const auto first = held->session_generation;
  // Signing in while a session is held replaces it. The generation has to grow, since that number
  // is how the failure tests tell a kept session from a new one.
  ASSERT_EQ(sign_in_through_browser().body, kConnected);
  EXPECT_GT(session()->session_generation, first);
}

// One login is pending at a time and its state works once. The age limit excludes its own end: 599
// s on the steady clock is accepted, 600 s is refused.
TEST_F(FyersLogin, OnlyThePendingStateYoungerThanTenMinutesIsAcceptedOnce) {
  const auto first = start_login();
  auto [second, code] = fresh_code();
  // The second login replaced the first, so the first state fails. This refusal must use up
  // neither the pending state nor the code, because the next call succeeds with both.
  EXPECT_EQ(callback(first, code).body, error_body(kStateInvalid));
  EXPECT_EQ(callback(second, code).body, kConnected);
  EXPECT_EQ(callback(second, code).body, error_body(kStateInvalid));  // consumed

  auto [late, late_code] = fresh_code();
  // Exactly ten minutes, the first age that is too old.
  steady_->advance(600s);
  auto refused = callback(late, late_code);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body(kStateInvalid));
  auto [in_time, in_time_code] = fresh_code();
  steady_->advance(599s);
  EXPECT_EQ(callback(in_time, in_time_code).body, kConnected);
  // The success just before left no login pending, and an empty state must not count as a match
  // for that.
  EXPECT_EQ(callback("", "code").body, error_body(kStateInvalid));
}

// The state is checked and used up before the code is looked at, so a callback with a bad code
// costs the login and the person has to start again.
TEST_F(FyersLogin, TheCodeIsCheckedAfterTheStateIsConsumed) {
  const auto login_state = start_login();
  // `auth_code` is absent here, not empty. The state is hex digits only, so it can be joined to
  // the path without encoding.
  auto reply = call("GET", "/api/auth/fyers/callback?state=" + login_state);
  // A missing code answers 503, whereas a stale state answers 400.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, error_body(kCodeInvalid));
  // The state error, not the code error, shows that the first callback consumed the login.
  EXPECT_EQ(callback(login_state, "x").body, error_body(kStateInvalid));

  // The login page's own refusal brings no code either.
  fake_.refuse_sign_ins(true);
  EXPECT_EQ(sign_in_through_browser().body, error_body(kCodeInvalid));
  // None of the attempts so far may have reached the exchange. The counts of 1 below depend on
  // this starting point.
  EXPECT_TRUE(fake_.rest_calls("/api/v3/validate-authcode").empty());

  // 16,384 bytes go to Fyers (which refuses a code it never issued); one more does not.
  const std::string longest(fyers_backend::routes::kFyersAuthCodeLimit, 'c');
  // The rejection text comes from the fake's answer, so it proves that a code of exactly the limit
  // was sent on.
  EXPECT_EQ(callback(start_login(), longest).body,
            error_body("Fyers authorization code was rejected. Sign in again."));
  ASSERT_EQ(fake_.rest_calls("/api/v3/validate-authcode").size(), 1u);
  // At 16,385 characters the code is refused locally and the number of exchanges stays at 1. A new
  // login is needed because the previous callback used up its state.
  EXPECT_EQ(callback(start_login(), longest + "c").body, error_body(kCodeInvalid));
  EXPECT_EQ(fake_.rest_calls("/api/v3/validate-authcode").size(), 1u);
}

// The two parts are joined by one colon and hashed without trimming or escaping, so a secret that
// holds colons is hashed as it is. The result is 32 bytes in hex, hence 64 characters.
TEST_F(FyersLogin, TheAppIdHashIsOfTheTextAsItStands) {
  EXPECT_EQ(fyers_backend::routes::fyers_app_id_hash("A", "B"),
            foundation::crypto::sha256_hex(std::string("A:B")));
  EXPECT_EQ(fyers_backend::routes::fyers_app_id_hash("APP-100", "se:cr:et"),
            foundation::crypto::sha256_hex(std::string("APP-100:se:cr:et")));
  EXPECT_EQ(fyers_backend::routes::fyers_app_id_hash("A", "B").size(), 64u);
}

TEST_F(FyersLogin, EveryTokenExchangeFailureHasItsTextAndKeepsTheOldSession) {
  // The generation of a session stored before the failures; every refused sign-in must leave
  // exactly this one in place.
  const auto old = store_session();
  const auto now = seconds_of(wall_->now());
  // A row with a `reply` replaces the fake's answer to one exchange; without one the fake issues a
  // token of the given `shape`. The shape holds the expiry in seconds (nullopt leaves it to the
  // fake), whether `exp` is present and whether the market data key is present.
  const struct {
    // The number rows sit around the largest int64, 9,223,372,036,854,775,807. Both 1e30 and
    // 9.3e18 lie above it and count as no expiry at all, as does the text "soon". The maximum
    // itself can be read as an integer but is refused as a time, with a different message.
    std::optional<testing::fakes::FakeReply> reply;
    FakeFyersTokenShape shape;
    std::string text;
  } cases[] = {
      {fyers_dropped(), {}, "Fyers token exchange failed"},
      {fyers_error(-413, "Invalid auth code", 400),
       {},
       "Fyers authorization code was rejected. Sign in again."},
      {testing::fakes::FakeReply::html("<html>maintenance</html>"),
       {},
       "Invalid Fyers token response"},
      {fyers_error(-371, "Invalid appIdHash", 200),
       {},
       "Fyers token exchange was rejected. Check app credentials and registered redirect URL."},
      {fyers_ok(), {}, "Fyers access token missing"},
      {fyers_ok({{"access_token", ""}}), {}, "Fyers access token missing"},
      {fyers_ok({{"access_token", "no-dots"}}), {}, "Invalid Fyers token format"},
      {fyers_ok({{"access_token", fyers_access_token({{"exp", "soon"}, {"hsm_key", "k"}})}}),
       {},
       "Fyers token expiry missing"},
      {fyers_ok({{"access_token", fyers_access_token({{"exp", 1e30}, {"hsm_key", "k"}})}}),
       {},
       "Fyers token expiry missing"},
      {fyers_ok({{"access_token",
                  fyers_access_token({{"exp", 9'300'000'000'000'000'000ull}, {"hsm_key", "k"}})}}),
       {},
       "Fyers token expiry missing"},
      {fyers_ok({{"access_token",
                  fyers_access_token({{"exp", 9'223'372'036'854'775'807ll}, {"hsm_key", "k"}})}}),
       {},
       "Invalid Fyers token expiry"},
      {std::nullopt, FakeFyersTokenShape{std::nullopt, false, true}, "Fyers token expiry missing"},
      {std::nullopt, FakeFyersTokenShape{now + 30, true, true}, "Fyers returned an expired token"},
      {std::nullopt, FakeFyersTokenShape{now - 3600, true, true},
       "Fyers returned an expired token"},
      {std::nullopt, FakeFyersTokenShape{std::nullopt, true, false},
       "Fyers market data key missing"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake_.enqueue_rest("POST", "/api/v3/validate-authcode", *c.reply);
    // Set for every row, including those with a queued reply, so that no shape carries over from
    // the row before.
    fake_.shape_tokens(c.shape);
    auto reply = sign_in_through_browser();
    EXPECT_EQ(reply.status, 400) << c.text;
    EXPECT_EQ(reply.body, error_body(c.text));
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(session()) << c.text;
    EXPECT_EQ(session()->session_generation, old);
  }
  // The token's format, expiry and key are all checked before the profile is requested, so no row
  // of this table gets that far.
  EXPECT_TRUE(fake_.rest_calls("/api/v3/profile").empty());
  // 31 s ahead is enough.
  fake_.shape_tokens(FakeFyersTokenShape{now + 31, true, true});
  // At 30 s ahead the token counted as expired; one second more is accepted.
  EXPECT_EQ(sign_in_through_browser().body, kConnected);
  // Here the token ends long before the morning reset, so its own expiry is kept, without the 30 s
  // margin being taken off.
  EXPECT_EQ(session()->expiry, wall_->now() + 31s);
}

// An exchange that never answers has to end in the same text as a dropped connection, not leave
// the browser waiting.
TEST_F(FyersLogin, AHangingExchangeFailsWithinTheRequestDeadline) {
  fake_.enqueue_rest("POST", "/api/v3/validate-authcode", fyers_stall());
  EXPECT_EQ(sign_in_through_browser().body, error_body("Fyers token exchange failed"));
}

TEST_F(FyersLogin, EveryProfileFailureHasItsTextAndKeepsTheOldSession) {
  const auto old = store_session();
  // Each row either replaces the profile reply or, with `client`, lets the fake serve a proper
  // profile for another account. A reply without a readable `fy_id`, or with the number 1234 in
  // place of text, counts as another account: only a matching string passes.
  const struct {
    std::optional<testing::fakes::FakeReply> reply;
    std::optional<std::string> client;
    std::string text;
  } cases[] = {
      {testing::fakes::fyers::fyers_cut_off({{"data", {{"fy_id", "XY01234"}}}, {"s", "ok"}}),
       std::nullopt, "Fyers profile validation failed"},
      {fyers_auth_refusal(), std::nullopt, "Fyers profile validation rejected the token"},
      {testing::fakes::FakeReply::text("ok"), std::nullopt, "Invalid Fyers profile response"},
      {fyers_error(-300, "Something went wrong", 200), std::nullopt,
       "Fyers login returned another client account"},
      {fyers_ok({{"data", {{"fy_id", 1234}}}}), std::nullopt,
       "Fyers login returned another client account"},
      {std::nullopt, "ZZ99999", "Fyers login returned another client account"},
  };
  for (const auto& c : cases) {
    if (c.reply) fake_.enqueue_rest("GET", "/api/v3/profile", *c.reply);
    if (c.client) fake_.profile_client(*c.client);
    auto reply = sign_in_through_browser();
    EXPECT_EQ(reply.status, 400) << c.text;
    EXPECT_EQ(reply.body, error_body(c.text));
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->session_generation, old);
    // The old session must still work as well as exist, even after the row in which Fyers rejects
    // the new token.
    EXPECT_EQ(call("GET", "/api/trading/account").status, 200);
  }
  // The profile was asked with the new token.
  const auto asked = fake_.rest_calls("/api/v3/profile");
  ASSERT_FALSE(asked.empty());
  // The header is "app id:token" with the token issued last. Sending the old session's token would
  // validate the wrong login.
  EXPECT_EQ(asked.back().headers.get("authorization"),
            "XC4EOD1ZB6-100:" + fake_.issued_tokens().back());
}

TEST_F(FyersLogin, AStopDuringTheExchangeCancelsTheSignIn) {
  auto [login_state, code] = fresh_code();
  fake_.enqueue_rest("POST", "/api/v3/validate-authcode", fyers_stall());
  // The request is built by hand because `callback` blocks until the reply, and the stop has to
  // arrive in between.
  net::Request request("GET",
                       "/api/auth/fyers/callback?" +
                           net::form_encode_pairs({{"auth_code", code}, {"state", login_state}}));
  // Spawned as a task, so the handler can wait on the stalled exchange while the test goes on.
  auto pending = rt::spawn(rt_.executor(),
                           fyers_backend::routes::handle_fyers_request(state_, std::move(request)));
  // Cancelling is held back until the fake has seen the exchange. An earlier stop would take the
  // other path, which answers with the invalid code text and is covered by the next test.
  ASSERT_TRUE(eventually([&] { return !fake_.rest_calls("/api/v3/validate-authcode").empty(); }));
  stop_.cancel();
  // The short limit shows that the cancel ends the wait, since the stalled reply never comes.
  auto answered = rt_.block_on(rt::timeout(1s, pending.join()));
  // There are two layers to check: the outer one is empty if the timeout ran out, the inner one if
  // the task gave no result.
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->body, error_body("Fyers login cancelled").dump());
  EXPECT_FALSE(session());
}

// State and code are both good here; only the stop makes the callback fail, and it must do so
// before any exchange is sent.
TEST_F(FyersLogin, AStoppingBackEndRefusesTheCallback) {
  auto [login_state, code] = fresh_code();
  stop_.cancel();
  EXPECT_EQ(callback(login_state, code).body, error_body(kCodeInvalid));
  EXPECT_TRUE(fake_.rest_calls("/api/v3/validate-authcode").empty());
}

TEST_F(FyersLogin, LogoutForgetsTheSessionTheLoginAndTheFeedFlags) {
  ASSERT_EQ(sign_in_through_browser().body, kConnected);
  // A login started after the sign-in, so that logout has a session and a pending login to forget
  // at once.
  const auto pending = start_login();
  // No feed runs in this test. The flags are set by hand so that their being false afterwards can
  // only come from the logout.
  state().market_feed_live.store(true);
  state().order_feed_live.store(true);
  {
    std::lock_guard lk(state().trading_mu);
    state().trading.synced = true;
  }
  fyers_backend::state::fyers_report_error(state(), "Fyers order socket failed");
  // Taken just before the logout; a higher value afterwards means that the session change was
  // announced.
  const auto changes = client().session_changes.epoch();
  auto reply = call("POST", "/api/auth/fyers/logout", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text, R"({"success":true})");
  EXPECT_FALSE(session());
  EXPECT_FALSE(state().market_feed_live.load());
  EXPECT_FALSE(state().order_feed_live.load());
  EXPECT_FALSE(state().trading.synced);
  EXPECT_GT(client().session_changes.epoch(), changes);
  // Without this a browser tab left open on the login page could sign the person back in after
  // they logged out.
  EXPECT_EQ(callback(pending, "code").body, error_body(kStateInvalid));
  // The last error outlives the logout, although a sign-in clears it. `user_id` is null, not an
  // empty string, when nobody is logged in.
  EXPECT_EQ(call("GET", "/api/session").text,
            R"({"credentials_configured":true,"data_active":false,)"
            R"("error":"Fyers order socket failed","logged_in":false,"restoring_session":false,)"
            R"("success":true,"user_id":null})");
}

TEST_F(FyersLogin, SecretsAreRegisteredAndNeverLogged) {
  auto capture = std::make_shared<flog::CaptureSink>();
  // The Trace level lets the most detailed events through as well, so that they are searched too.
  flog::logger().install(capture, flog::Filter(flog::Level::Trace));
  std::mutex mu;
  std::vector<std::string> registered;
  // The callback takes a lock because secrets may be registered from the runtime's threads. It
  // refers to locals of this test, so it has to be taken out again before they go away.
  flog::set_secret_registrar([&](std::string_view s) {
    std::lock_guard lk(mu);
    registered.emplace_back(s);
  });
  ASSERT_EQ(sign_in_through_browser().body, kConnected);
  // Refused ones: a token without a market key, another account's profile.
  fake_.shape_tokens(FakeFyersTokenShape{std::nullopt, true, false});
  EXPECT_EQ(sign_in_through_browser().body, error_body("Fyers market data key missing"));
  // The default shape is restored so that the third sign-in passes the token checks and fails at
  // the profile, as intended.
  fake_.shape_tokens({});
  fake_.profile_client("ZZ99999");
  EXPECT_EQ(sign_in_through_browser().body,
            error_body("Fyers login returned another client account"));
  // A trading call with the stored session adds the log events of a request that carries the
  // token.
  EXPECT_EQ(call("GET", "/api/trading/trades").status, 200);
  // Removed before the checks: from here on nothing adds to `registered`, and no later caller can
  // reach the locals it refers to.
  flog::set_secret_registrar({});
  flog::logger().reset();

  std::vector<std::string> secrets = fake_.issued_codes();
  for (const auto& token : fake_.issued_tokens()) {
    secrets.push_back(token);
    auto claims = fyers_backend::lib::fyers_token_claims(token).value();
    // The second token was issued without a key, so it adds no entry here.
    if (claims.contains("hsm_key")) secrets.push_back(claims["hsm_key"]);
  }
  secrets.push_back(fyers_backend::routes::fyers_app_id_hash("XC4EOD1ZB6-100", "test-app-secret"));
  // Three codes, three tokens, two market keys and one hash make 9. The count guards against loops
  // that pass because a list was shorter than expected.
  ASSERT_EQ(secrets.size(), 3u + 3u + 2u + 1u);
  std::lock_guard lk(mu);
  for (const auto& secret : secrets) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), secret), registered.end()) << secret;
  }
  const auto events = capture->events();
  // With no events captured, the searches below would pass without testing anything.
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) {
    // The app secret is not among the secrets whose registration is asserted above, so its text is
    // looked for separately.
    for (const auto& secret : {std::string("test-app-secret")}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos);
    }
    for (const auto& secret : secrets) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.key;
    }
  }
}

TEST_F(FyersLogin, ABrowserSignInOverRealSockets) {
  // Port 0 lets the system pick a free port, so the redirect address can be built only after the
  // bind.
  auto listener = net::Listener::bind(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string local = "http://127.0.0.1:" + std::to_string(listener->port());
  const std::string redirect = local + "/api/auth/fyers/callback";
  // The back end's setting and the fake's registered address must agree, and both must be in place
  // before the login, whose URL carries the address.
  client().settings.redirect_uri = redirect;
  fake_.register_redirect_uri(redirect);
  rt::CancellationToken stop;
  auto server = rt::spawn(
      rt_.executor(), net::serve(*listener, fyers_backend::routes::fyers_router(state_), {}, stop));
  net::HttpClientOptions o;
  // A proxy taken from the environment could otherwise receive these loopback requests.
  o.use_environment_proxy = false;
  auto browser = net::HttpClient::create(std::move(o));
  ASSERT_TRUE(browser);
  const auto get = [&](const std::string& url) {
    return rt_.block_on(browser->send(net::HttpRequest::get(url)));
  };

  auto login = get(local + "/api/auth/fyers/login");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string login_url = foundation::json::parse(login->body).value()["login_url"];
  auto page = get(login_url);
  ASSERT_TRUE(page);
  // The client hands back the redirect instead of following it, so the test can check the address
  // and then make the browser's next step itself.
  ASSERT_EQ(page->status, 302);
  const std::string back(page->headers.get("location").value_or(""));
  // Checked before it is requested, so the next call is sure to go to the local server.
  ASSERT_TRUE(back.starts_with(redirect + "?")) << back;
  auto done = get(back);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, kConnected.dump());
  EXPECT_EQ(done->headers.get("content-type"), "application/json");
  auto status = get(local + "/api/auth/fyers/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(foundation::json::parse(status->body).value()["logged_in"], true);
  auto trades = get(local + "/api/trading/trades");
  ASSERT_TRUE(trades);
  EXPECT_EQ(trades->body, R"({"data":[],"success":true})");

  // The server task runs until this token is cancelled; the join after it is limited in time so a
  // server that does not stop cannot hang the test.
  stop.cancel();
  (void)rt_.block_on(rt::timeout(5s, server.join()));
}

}  // namespace
}  // namespace fyers_test
