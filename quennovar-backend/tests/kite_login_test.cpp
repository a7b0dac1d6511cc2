// The Kite browser login through the front door: the Zerodha back end as the application starts
// it (its own session store, Kite client and login routes) behind the session gate and the
// pipeline, the login-callback listener in front of the same routes, the fake Kite as the
// broker, and an HTTP client playing both the page (with the session token) and the user's
// browser (without it).
#include "quennovar-backend/src/api/local_server.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "platform/tests/temp_env.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/auth/routes.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace quennovar_backend::api {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace zb = zerodha_backend;
using ::testing::fakes::kite::FakeKite;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

nlohmann::json parse(std::string_view text) {
  auto v = foundation::json::parse(text);
  if (!v) ADD_FAILURE() << v.error().message << " in " << text;
  return v ? *v : nlohmann::json();
}

class FrontDoorKiteLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)zb::testing::global_logs_dir();
    auto cb = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(cb);
    callback_port_ = cb->port();
    cb->close();
    fake_.set_redirect_url(callback_url("/api/auth/kite/callback"));

    std::filesystem::create_directories(sessions_dir());
    launch();
  }

  std::filesystem::path sessions_dir() const { return dir_.path() / "zerodha" / "sessions"; }

  // One back-end run as the desktop shell starts it: a fresh listener, adapter and token; the
  // data folders stay.
  void launch() {
    // The back end's own services, with Kite at the fake.
    zb::lib::BackendServices services = zb::lib::default_backend_services();
    services.kite_endpoints.api_url = fake_.base_url();
    services.kite_endpoints.login_url = fake_.base_url();
    services.kite_endpoints.ticker_url = "ws" + fake_.base_url().substr(4);
    services.kite_client_options.http.use_environment_proxy = false;
    services.kite_client_options.http.timeout = 5s;

    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();

    zb::app::ZerodhaSettings settings;
    settings.interest_rate = 0.06;
    settings.login_redirect_url = callback_url("/api/auth/kite/callback");
    settings.data_dir = dir_.path() / "zerodha";
    settings.session_dir = sessions_dir();
    settings.api_key = fake_.options().api_key;
    settings.api_secret = fake_.options().api_secret;
    settings.bind_address = {"127.0.0.1", port_};
    auto adapter = std::make_unique<adapters::ZerodhaAdapter>(std::move(settings), services);
    cancel_ = rt::CancellationToken();
    run_ = rt::spawn(runtime_.executor(),
                     run_local_server(*listener, kToken, std::move(adapter), cancel_,
                                      {.kite_callback_port = callback_port_}));
  }

  std::expected<void, std::string> stop() {
    cancel_.cancel();
    auto ended = runtime_.block_on(run_.join());
    run_ = {};
    if (!ended) return std::unexpected(ended.error().message);
    return *ended;
  }

  void TearDown() override {
    if (run_.valid()) (void)stop();
  }

  std::string callback_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(callback_port_) + std::string(path);
  }
  std::string front_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  net::HttpResponse send(net::HttpRequest request) {
    request.timeout = 10s;
    const std::string url = request.url;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) ADD_FAILURE() << url << ": " << r.error().message;
    return r ? std::move(*r) : net::HttpResponse{};
  }
  // The page: every request carries the session token.
  net::HttpResponse page(std::string method, std::string_view path) {
    net::HttpRequest request(std::move(method), front_url(path));
    request.header("x-halvex-session", kToken);
    return send(std::move(request));
  }
  // The user's browser: no token, redirects not followed.
  net::HttpResponse browser(std::string url) { return send(net::HttpRequest::get(std::move(url))); }

  // The page asks for the login and the browser follows Kite's login page back to the callback
  // listener; yields the callback's reply.
  net::HttpResponse browser_login() {
    auto login = page("POST", "/api/auth/kite/login");
    EXPECT_EQ(login.status, 200) << login.body;
    auto kite_page = browser(parse(login.body)["login_url"].get<std::string>());
    EXPECT_EQ(kite_page.status, 302);
    return browser(std::string(kite_page.headers.get("Location").value_or("")));
  }

  nlohmann::json session() {
    auto r = page("GET", "/api/session");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }

  zb::testing::TempDir dir_;
  // The saved session's user key lives in the local application-data folder.
  platform::testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path().string()};
  FakeKite fake_;
  rt::Runtime runtime_{3};
  rt::CancellationToken cancel_;
  rt::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
  std::uint16_t callback_port_ = 0;
  net::HttpClient client_ = *net::HttpClient::create({.use_environment_proxy = false});
};

TEST_F(FrontDoorKiteLogin, TheBrowserLoginRoundTrip) {
  auto before = session();
  EXPECT_EQ(before["success"], true);
  EXPECT_EQ(before["broker"], "zerodha");
  EXPECT_EQ(before["credentials_configured"], true);
  EXPECT_EQ(before["logged_in"], false);

  // The page starts the login through the front door; the browser goes to Kite's login page,
  // which sends it back to the callback listener, where no token is asked for.
  auto login = page("POST", "/api/auth/kite/login");
  ASSERT_EQ(login.status, 200) << login.body;
  const auto started = parse(login.body);
  const std::string login_url = started["login_url"].get<std::string>();
  EXPECT_TRUE(login_url.starts_with(fake_.base_url() + "/connect/login?")) << login_url;

  auto kite_page = browser(login_url);
  ASSERT_EQ(kite_page.status, 302);
  const std::string back(kite_page.headers.get("Location").value_or(""));
  ASSERT_TRUE(back.starts_with(callback_url("/api/auth/kite/callback?"))) << back;

  // The same redirect on the main port is refused by the gate and leaves the login pending.
  const std::string on_main = front_url(back.substr(callback_url("").size()));
  EXPECT_EQ(browser(on_main).status, 401);

  auto done = browser(back);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, zb::auth::kKiteCallbackPage);
  EXPECT_EQ(fake_.requests_to("POST", "/session/token").size(), 1u);

  auto after = session();
  EXPECT_EQ(after["success"], true);
  EXPECT_EQ(after["broker"], "zerodha");
  EXPECT_EQ(after["logged_in"], true);
  EXPECT_EQ(after["user_id"], fake_.options().user_id);

  // A login state is good for one callback: the replay is refused by the back end, and the
  // callback listener passes the refusal back as it stands.
  auto again = browser(back);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(parse(again.body)["error"], "Invalid or expired login callback; start a fresh login");
  EXPECT_EQ(fake_.requests_to("POST", "/session/token").size(), 1u);
  EXPECT_EQ(session()["logged_in"], true);

  auto logout = page("POST", "/api/auth/kite/logout");
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(parse(logout.body), parse(R"({"success":true})"));
  EXPECT_EQ(fake_.requests_to("DELETE", "/session/token").size(), 1u);
  EXPECT_EQ(session()["logged_in"], false);

  EXPECT_TRUE(stop());
  // Both listeners are closed.
  for (const auto& url : {callback_url("/api/auth/kite/callback"), front_url("/api/session")}) {
    EXPECT_FALSE(runtime_.block_on(client_.send(net::HttpRequest::get(url)))) << url;
  }
}

// The next back-end run in the same process gets a new front door over the same data folder;
// the saved session is restored through it, and the callback port is bound afresh.
TEST_F(FrontDoorKiteLogin, TheNextRunRestoresTheSavedSession) {
  ASSERT_EQ(browser_login().status, 200);
  EXPECT_TRUE(stop());

  launch();
  auto restored = session();
  EXPECT_EQ(restored["broker"], "zerodha");
  EXPECT_EQ(restored["logged_in"], true);
  EXPECT_EQ(restored["user_id"], fake_.options().user_id);
  EXPECT_EQ(fake_.requests_to("POST", "/session/token").size(), 1u);

  // A second login in the new run comes back through the new callback listener.
  EXPECT_EQ(browser_login().status, 200);
  EXPECT_EQ(fake_.requests_to("POST", "/session/token").size(), 2u);
  EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace quennovar_backend::api
