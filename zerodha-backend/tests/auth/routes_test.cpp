// The Kite login routes served on loopback, with the fake Kite behind them and an HTTP client
// playing the browser: the whole login, the restore at the next start, logout.
#include "zerodha-backend/src/auth/routes.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/url.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace zerodha_backend::auth {
namespace {

using namespace std::chrono_literals;
namespace rt = foundation::runtime;
using kite_testing::describe;
using kite_testing::KiteRig;
using kite_testing::RigOptions;
using ::testing::fakes::FakeReply;
using ::testing::fakes::kite::FakeKite;
using ::testing::fakes::kite::KiteFault;
using zerodha_backend::testing::CaptureLogs;
namespace net = foundation::net;

// The four routes of one back end on a loopback port.
class AuthServer {
 public:
  // Store, client and credentials come in separately from the rig, so a test can build a later
  // start over the same folder, leave the credentials out or give a wrong secret. The rig is held
  // by reference and must outlive the server.
  AuthServer(KiteRig& rig, std::shared_ptr<KiteSessionStore> store, kite::KiteClient client,
             std::optional<std::string> api_key, std::optional<std::string> api_secret)
      : rig_(rig) {
    // Both callbacks capture this, so the object has to stay at its address while routes can still
    // run. They only count, which lets a test check how often a route resets the pin or asks for a
    // refresh.
    KiteAuthContext ctx{std::move(api_key), std::move(api_secret),    std::move(store),
                        std::move(client),  [this] { ++pin_resets; }, [this] { ++refreshes; }};
    net::Router router;
    // Each route lambda holds its own copy of ctx, because the local one ends with the constructor
    // while the routes go on serving.
    router.get("/api/auth/kite/status",
               [ctx](net::Request) { return kite_auth_status_handler(ctx); });
    router.post("/api/auth/kite/login", [ctx](net::Request) { return kite_login_handler(ctx); });
    router.get("/api/auth/kite/callback",
               [ctx](net::Request r) { return kite_callback_handler(ctx, std::move(r)); });
    router.post("/api/auth/kite/logout", [ctx](net::Request) { return kite_logout_handler(ctx); });
    // Port 0 lets the system pick a free port, so servers in parallel test runs do not collide.
    auto listener = net::Listener::bind(rig.runtime.executor(), "127.0.0.1", 0);
    if (!listener) std::abort();
    // The port is read here because the listener is moved into the serve task just below.
    port_ = listener->port();
    // The handle is kept for the destructor, which has to wait for this task after cancelling
    // stop_.
    serving_ = rt::spawn(rig.runtime.executor(),
                         net::serve(std::move(*listener), router.handler(), {}, stop_));
    net::HttpClientOptions o;
    // A proxy set in the environment would otherwise be able to take the loopback requests.
    o.use_environment_proxy = false;
    // The limit turns a route that never answers into a failed request instead of a hung test.
    o.timeout = 5s;
    browser_.emplace(*net::HttpClient::create(o));
  }
  explicit AuthServer(KiteRig& rig)
      : AuthServer(rig, rig.store, rig.client(), rig.options.api_key, rig.options.api_secret) {}
  // The cancel has to come before the join: the task serves until its token is cancelled, so a
  // join alone would wait without end. The join runs on the rig's runtime, which is why the rig
  // must still be alive here.
  ~AuthServer() {
    stop_.cancel();
    (void)rig_.run(serving_.join());
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // A browser request to any URL (redirects are not followed).
  net::HttpResponse fetch(std::string method, std::string url) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    auto r = rig_.run(browser_->send(std::move(req)));
    // A transport failure is recorded without stopping the test, and the caller gets a default
    // response. Callers therefore need no check of their own; their status expectations run
    // against that empty response.
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : net::HttpResponse{};
  }
  net::HttpResponse get(std::string_view path) { return fetch("GET", url(path)); }
  net::HttpResponse post(std::string_view path) { return fetch("POST", url(path)); }
  // A body that is not JSON makes parse throw, which ends the test as a failure. In tests of a
  // saved session, the first call is also what sets the restore going.
  nlohmann::json status() { return nlohmann::json::parse(get("/api/auth/kite/status").body); }

  // Atomic because the routes add to them from tasks on the rig's executor while the test body
  // reads them.
  std::atomic<int> pin_resets{0};
  std::atomic<int> refreshes{0};

 private:
  KiteRig& rig_;
  std::uint16_t port_ = 0;
  rt::CancellationToken stop_;
  rt::JoinHandle<void> serving_;
  std::optional<net::HttpClient> browser_;
};

// The header value is copied into a string, so the result stays valid after the response is gone.
// A response without the header gives nullopt, not an empty string.
std::optional<std::string> location_of(const net::HttpResponse& r) {
  auto v = r.headers.get("Location");
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Runs the browser login to its end; yields the callback's response.
net::HttpResponse browser_login(KiteRig& rig, AuthServer& server) {
  // The port is known only once the server is up, so the fake learns the callback address here,
  // before its login page is asked for.
  rig.fake.set_redirect_url(server.url("/api/auth/kite/callback"));
  auto login = server.post("/api/auth/kite/login");
  EXPECT_EQ(login.status, 200) << login.body;
  const auto body = nlohmann::json::parse(login.body);
  // The client does not follow redirects, so the helper plays each hop itself: the login page
  // answers 302, and its Location is then fetched as the callback.
  auto page = server.fetch("GET", body["login_url"].get<std::string>());
  EXPECT_EQ(page.status, 302);
  const auto back = location_of(page);
  EXPECT_TRUE(back.has_value());
  // A missing Location becomes an empty URL, so the fetch fails and is reported instead of an
  // empty optional being read.
  return server.fetch("GET", back.value_or(""));
}

// The steps are written out here instead of using browser_login, since the test looks at what
// passes between them: the login URL, the redirect, the exchange form and the final status.
TEST(KiteLoginRoutes, TheWholeBrowserLogin) {
  CaptureLogs logs;
  KiteRig rig;
  AuthServer server(rig);
  rig.fake.set_redirect_url(server.url("/api/auth/kite/callback"));

  auto login = server.post("/api/auth/kite/login");
  ASSERT_EQ(login.status, 200) << login.body;
  // The raw text is compared because the order of members is lost in parsing: nlohmann::json keeps
  // its keys sorted. The login_url member must come first.
  EXPECT_TRUE(login.body.starts_with(R"({"login_url":")")) << login.body;
  const auto body = nlohmann::json::parse(login.body);
  const std::string state = body["state"].get<std::string>();
  const std::string login_url = body["login_url"].get<std::string>();
  // The state travels as a query inside a query: redirect_params holds "state=<value>", so its
  // equals sign is written %3D. Kite's page unpacks it and sends state back as a parameter of its
  // own.
  EXPECT_EQ(login_url, rig.fake.base_url() + "/connect/login?v=3&api_key=fake_kite_api_key" +
                           "&redirect_params=state%3D" + state);
  // The pin is reset when the login starts, before the browser has been to Kite at all.
  EXPECT_EQ(server.pin_resets, 1);

  // Kite's login page sends the browser back with a request token and our state.
  auto kite_page = server.fetch("GET", login_url);
  ASSERT_EQ(kite_page.status, 302);
  const auto back = location_of(kite_page);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->starts_with(server.url("/api/auth/kite/callback?")));
  // Everything after the question mark is parsed into pairs. The state is then searched for as a
  // whole pair, so its place among the other parameters does not matter.
  const auto query = net::parse_query(back->substr(back->find('?') + 1));
  // The token the fake made for this login; the form sent in the exchange must carry the same one.
  const auto request_token = rig.fake.issued_request_tokens().at(0);
  EXPECT_NE(
      std::find(query.begin(), query.end(), std::pair<std::string, std::string>("state", state)),
      query.end());

  auto page = server.fetch("GET", *back);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, kKiteCallbackPage);
  // The comparison above would still hold if the constant itself were changed. The length pins the
  // page's size independently of it.
  EXPECT_EQ(page.body.size(), 287u);
  EXPECT_EQ(page.headers.get("Content-Type"),
            std::optional<std::string_view>("text/html; charset=utf-8"));

  // One token exchange, its form in order, with the checksum over key, token and secret.
  const auto exchanges = rig.fake.requests_to("POST", "/session/token");
  // A single callback must lead to a single exchange; a retry would show up here as a second
  // request.
  ASSERT_EQ(exchanges.size(), 1u);
  const auto form = net::parse_query(exchanges[0].body);
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>("api_key", "fake_kite_api_key")));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>("request_token", request_token)));
  EXPECT_EQ(form[2].first, "checksum");
  // The three strings are joined without a separator, in the order key, request token, secret, and
  // hashed with SHA-256. The secret itself is not sent: the form has exactly three fields and none
  // of them is the secret.
  EXPECT_EQ(form[2].second, foundation::crypto::sha256_hex("fake_kite_api_key" + request_token +
                                                           "fake_kite_api_secret"));
  // There is no access token before the exchange has answered, so the request must not carry an
  // Authorization header.
  EXPECT_FALSE(exchanges[0].headers.contains("Authorization"));
  EXPECT_EQ(exchanges[0].headers.get("X-Kite-Version"), std::optional<std::string_view>("3"));

  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
  const auto status = server.status();
  // The whole object is compared, so an added or missing member fails the test as well as a wrong
  // value.
  EXPECT_EQ(status, (nlohmann::json{{"credentials_configured", true},
                                    {"logged_in", true},
                                    {"restoring_session", false},
                                    {"updates_enabled", true},
                                    {"user_id", "AB1234"},
                                    {"user_name", "AxAx Bxx"}}));
  // The status request just made found a session already in place, so it adds no refresh to the
  // one from the callback.
  EXPECT_EQ(server.refreshes, 1);
  EXPECT_EQ(logs.with_message("Kite browser login started").size(), 1u);
  EXPECT_EQ(logs.with_message("Kite login completed").size(), 1u);
  // The callback's state is used once.
  auto replay = server.fetch("GET", *back);
  EXPECT_EQ(replay.status, 400);
}

TEST(KiteLoginRoutes, TheSavedSessionIsRestoredAtTheNextStart) {
  CaptureLogs logs;
  KiteRig rig;
  {
    // The first server lives only in this block. The rig stays, and with it the folder holding the
    // saved file and the fake that still knows the token.
    AuthServer first(rig);
    ASSERT_EQ(browser_login(rig, first).status, 200);
  }
  const auto token = rig.fake.requests_to("POST", "/session/token").size();
  // Confirms that the session came from one real exchange, so the token restored below is one the
  // fake issued.
  ASSERT_EQ(token, 1u);
  // A fresh start: a new store over the same folder and user key.
  auto store = rig.make_store();
  // The client is built over the new store, not the rig's first one, so its requests carry the
  // token that this store has restored.
  AuthServer next(rig, store, rig.make_client(store), rig.options.api_key, rig.options.api_secret);
  // Nothing has asked for a restore until now. The first status request reads the file, checks the
  // token with Kite and already answers with the result.
  const auto status = next.status();
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["user_id"], "AB1234");
  EXPECT_EQ(status["restoring_session"], false);
  // A restored session asks for a refresh just as a fresh login does.
  EXPECT_EQ(next.refreshes, 1);
  const auto checks = rig.fake.requests_to("GET", "/user/profile");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(store->session_access_token().has_value());
  // The check must use the saved token itself, in the form "token <api key>:<access token>".
  EXPECT_EQ(checks[0].headers.get("Authorization"),
            std::optional<std::string_view>("token fake_kite_api_key:" +
                                            store->session_access_token()->access_token.str()));
  EXPECT_EQ(logs.with_message("Saved Kite session validated and restored").size(), 1u);
  // The second status request does not ask Kite again.
  EXPECT_EQ(next.status()["logged_in"], true);
  EXPECT_EQ(rig.fake.requests_to("GET", "/user/profile").size(), 1u);
}

// Both cases are definite answers from Kite, unlike a failed gateway: the token is refused, or it
// belongs to somebody other than the saved user. The file is then of no use, so it goes and no
// retry is left pending.
TEST(KiteLoginRoutes, ASavedSessionKiteRefusesIsDeleted) {
  struct Case {
    std::string name;
    std::function<void(FakeKite&)> kite_says;
  };
  const std::vector<Case> cases = {
      {"the token was revoked", [](FakeKite& k) { k.revoke_all_sessions(); }},
      {"the profile names another user", [](FakeKite& k) { k.set_user("ZZ9999", "Someone Else"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    KiteRig rig;
    // Creates the session and its file without the HTTP routes, with user AB1234; the second case
    // then makes the profile differ from that.
    rig.log_in();
    c.kite_says(rig.fake);
    auto store = rig.make_store();
    AuthServer next(rig, store, rig.make_client(store), rig.options.api_key,
                    rig.options.api_secret);
    const auto status = next.status();
    EXPECT_EQ(status["logged_in"], false);
    EXPECT_EQ(status["restoring_session"], false);
    EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
    EXPECT_EQ(logs.with_message("Saved Kite session rejected; login required").size(), 1u);
    EXPECT_EQ(next.refreshes, 0);
  }
}

// A 502 page says nothing about the token, so the file must survive and restoring_session must
// stay true until Kite gives a real answer. The manual clock makes the wait exact.
TEST(KiteLoginRoutes, AnInconclusiveCheckIsRetriedAfterFiveSeconds) {
  KiteRig rig(RigOptions{.manual_clock = true});
  rig.log_in();
  // Only the next profile request fails. The one after it gets a normal answer, which the last
  // part of the test relies on.
  rig.fake.fail_next("GET", "/user/profile", KiteFault::html(502));
  auto store = rig.make_store();
  AuthServer next(rig, store, rig.make_client(store), rig.options.api_key, rig.options.api_secret);
  auto status = next.status();
  EXPECT_EQ(status["logged_in"], false);
  EXPECT_EQ(status["restoring_session"], true);
  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
  EXPECT_EQ(rig.fake.requests_to("GET", "/user/profile").size(), 1u);

  // At 4.9 seconds a status request reports the pending restore without sending anything, so
  // polling the status page does not turn into polling Kite.
  rig.manual->advance(4900ms);
  EXPECT_EQ(next.status()["restoring_session"], true);
  EXPECT_EQ(rig.fake.requests_to("GET", "/user/profile").size(), 1u);  // not yet

  // 4900 ms and 100 ms make exactly 5000 ms, so the check must be due at five seconds and not only
  // after them.
  rig.manual->advance(100ms);
  status = next.status();
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["restoring_session"], false);
  EXPECT_EQ(rig.fake.requests_to("GET", "/user/profile").size(), 2u);
}

TEST(KiteLoginRoutes, AnUnusableSavedFileIsDeletedWithoutAskingKite) {
  struct Case {
    std::string name;
    SavedSession saved;
  };
  // The members are version, API key, access token and user id. Each row spoils just one of them
  // and leaves the others usable, so each reason for refusing is tested by itself.
  const std::vector<Case> cases = {
      {"another version", {2, "fake_kite_api_key", "t", "AB1234"}},
      {"another api key", {1, "another_key", "t", "AB1234"}},
      {"no token", {1, "fake_kite_api_key", "", "AB1234"}},
      {"no user", {1, "fake_kite_api_key", "t", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KiteRig rig;
    // The file is sealed with the rig's own options, so it opens and parses normally. What gets it
    // refused is its contents.
    ASSERT_TRUE(store_saved_session(rig.session_file(), c.saved, rig.file_options()));
    AuthServer server(rig);
    EXPECT_EQ(server.status()["logged_in"], false);
    EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
    // These faults can be seen locally, so not even a profile check may go out.
    EXPECT_TRUE(rig.fake.requests().empty());
  }
}

// Missing credentials say nothing about the saved session, so the file must stay where it is. The
// user members are null here, not empty strings.
TEST(KiteLoginRoutes, StatusWithoutCredentialsTouchesNothing) {
  KiteRig rig;
  rig.log_in();
  auto store = rig.make_store();
  AuthServer server(rig, store, rig.make_client(store), std::nullopt, std::nullopt);
  EXPECT_EQ(server.status(), (nlohmann::json{{"credentials_configured", false},
                                             {"logged_in", false},
                                             {"restoring_session", false},
                                             {"updates_enabled", true},
                                             {"user_id", nullptr},
                                             {"user_name", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
  // rig.log_in() itself sends no HTTP request, so the fake's list shows only what the status route
  // did.
  EXPECT_TRUE(rig.fake.requests().empty());
  auto login = server.post("/api/auth/kite/login");
  EXPECT_EQ(login.status, 400);
  // The wording differs from the store's own error for a missing key, so the two refusals can be
  // told apart.
  EXPECT_EQ(nlohmann::json::parse(login.body)["error"],
            "Enter your Kite API credentials before signing in");
}

// Only the latest login start counts. A browser tab left open from an earlier start must not be
// able to finish the login.
TEST(KiteLoginRoutes, ASecondLoginReplacesTheFirstState) {
  KiteRig rig;
  AuthServer server(rig);
  const auto first = nlohmann::json::parse(server.post("/api/auth/kite/login").body);
  const auto second = nlohmann::json::parse(server.post("/api/auth/kite/login").body);
  EXPECT_NE(first["state"], second["state"]);
  // The token and status would pass on their own; only the outdated state is wrong.
  auto r = server.get("/api/auth/kite/callback?state=" + first["state"].get<std::string>() +
                      "&request_token=abc&status=success");
  EXPECT_EQ(r.status, 400);
  // The member error_type is null because the refusal is our own. It carries a name only when Kite
  // sent one, as in the wrong checksum test.
  EXPECT_EQ(nlohmann::json::parse(r.body),
            (nlohmann::json{{"error", "Invalid or expired login callback; start a fresh login"},
                            {"error_type", nullptr},
                            {"success", false}}));
}

TEST(KiteLoginRoutes, CallbackQueriesTheReaderRefuses) {
  KiteRig rig;
  AuthServer server(rig);
  const auto state =
      nlohmann::json::parse(server.post("/api/auth/kite/login").body)["state"].get<std::string>();
  // Without request_token the query cannot be read at all, so the answer is plain text and not the
  // JSON error of the login itself.
  auto missing = server.get("/api/auth/kite/callback?state=" + state);
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string: ")) << missing.body;
  // A repeated parameter is refused even though both values agree, so the reader never has to
  // choose between two.
  auto repeated =
      server.get("/api/auth/kite/callback?state=" + state + "&state=" + state + "&request_token=a");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string: ")) << repeated.body;
  // An empty token can be read, so this request gets past the query reader and is refused by the
  // login check, with a JSON error.
  auto empty = server.get("/api/auth/kite/callback?state=" + state + "&request_token=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(nlohmann::json::parse(empty.body)["error"],
            "Invalid or expired login callback; start a fresh login");
  EXPECT_TRUE(rig.fake.requests_to("POST", "/session/token").empty());
}

TEST(KiteLoginRoutes, KiteRefusesAWrongChecksum) {
  KiteRig rig;
  // Our secret differs from the app's, so the checksum is wrong.
  AuthServer server(rig, rig.store, rig.make_client(rig.store, std::string("wrong_secret")),
                    rig.options.api_key, std::string("wrong_secret"));
  // The start and Kite's page both work, since the secret is not used until the checksum is made
  // for the exchange.
  auto r = browser_login(rig, server);
  // Kite's status, message and error type are passed on to the browser unchanged.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "Invalid `checksum`."},
                                                           {"error_type", "TokenException"},
                                                           {"success", false}}));
  // A refused exchange must leave neither a session in the store nor a file that a later start
  // could pick up.
  EXPECT_FALSE(rig.store->session_identity().logged_in);
  EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
}

TEST(KiteLoginRoutes, KiteUnreachableAtTheExchange) {
  KiteRig rig;
  AuthServer server(rig);
  // The connection is dropped without an answer, so there is no Kite status to pass on and the
  // route gives 502 with a general message.
  rig.fake.fail_next("POST", "/session/token", KiteFault::drop());
  auto r = browser_login(rig, server);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "broker connection failed");
}

TEST(KiteLoginRoutes, LogoutRevokesTheTokenAndClearsTheSession) {
  CaptureLogs logs;
  KiteRig rig;
  AuthServer server(rig);
  ASSERT_EQ(browser_login(rig, server).status, 200);
  // Copied before the logout, because the store no longer has the token afterwards.
  const auto token = rig.store->session_access_token()->access_token.str();
  auto r = server.post("/api/auth/kite/logout");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true})");
  const auto revoked = rig.fake.requests_to("DELETE", "/session/token");
  ASSERT_EQ(revoked.size(), 1u);
  // Key and token go in the query, in this order. That is also why the request has no
  // Authorization header.
  EXPECT_EQ(revoked[0].query(), "api_key=fake_kite_api_key&access_token=" + token);
  EXPECT_FALSE(revoked[0].headers.contains("Authorization"));
  // The token must be dead at Kite too, not only forgotten here.
  EXPECT_FALSE(rig.fake.session_valid(token));
  EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
  EXPECT_EQ(server.status()["logged_in"], false);
  EXPECT_EQ(logs.with_message("Kite session cleared").size(), 1u);
}

// The rule behind the table: the local session ends when Kite confirms or when it no longer
// accepts the token (403). After any other failure the token may still be live, so token and file
// are kept and the user can try the logout again.
TEST(KiteLoginRoutes, LogoutOutcomes) {
  struct Case {
    std::string name;
    bool logged_in;
    std::optional<KiteFault> revocation;
    int status;
    bool session_kept;
  };
  const std::vector<Case> cases = {
      {"a revocation answered 403 still logs out", true, KiteFault::token_exception(), 200, false},
      {"Kite unreachable keeps the session", true, KiteFault::drop(), 502, true},
      {"Kite refusing otherwise keeps the session", true,
       KiteFault::server_error(500, "GeneralException", "Try later"), 500, true},
      {"no session: nothing is sent", false, std::nullopt, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KiteRig rig;
    if (c.logged_in) rig.log_in();
    AuthServer server(rig);
    // The fault is used up by the first revocation request, so a silent retry would succeed and
    // change the outcome.
    if (c.revocation) rig.fake.fail_next("DELETE", "/session/token", *c.revocation);
    const auto before = rig.store->generation();
    auto r = server.post("/api/auth/kite/logout");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(rig.store->session_access_token().has_value(), c.session_kept);
    EXPECT_EQ(std::filesystem::exists(rig.session_file()), c.session_kept);
    if (!c.session_kept) {
      // The generation rises by exactly one even in the row without a session, so a login still in
      // progress is made stale by a logout too.
      EXPECT_EQ(rig.store->generation(), before + 1);
    }
    // One request per logout with a session, whatever the answer, and none when there is no token
    // to revoke.
    EXPECT_EQ(rig.fake.requests_to("DELETE", "/session/token").size(), c.logged_in ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zerodha_backend::auth
