// The Kite login through a started back end: the start builds the session store and the Kite
// client from the endpoint settings, its router serves the login routes, and the saved session
// comes back at the next start.
#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "platform/tests/temp_env.h"
#include "zerodha-backend/src/auth/routes.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/lib/start.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace zerodha_backend::auth {
namespace {

using namespace std::chrono_literals;
namespace rt = foundation::runtime;
namespace net = foundation::net;
using ::testing::fakes::kite::FakeKite;
using ::testing::fakes::kite::KiteEndpointSettings;

// Reads the endpoints three times: with nothing usable set, with a fake's settings in scope, and
// after that scope has closed.
TEST(KiteEndpoints, PublicByDefaultAndEachReplacedByItsSetting) {
  // All three variables are pinned so that the developer's own environment cannot change the
  // result. `std::nullopt` leaves a variable unset, while an empty string leaves it set but empty.
  platform::testing::ScopedEnv api("HALVEX_KITE_API_URL", std::nullopt);
  platform::testing::ScopedEnv login("HALVEX_KITE_LOGIN_URL", std::string());
  platform::testing::ScopedEnv ticker("HALVEX_KITE_TICKER_URL", std::nullopt);
  auto e = kite::kite_endpoints_from_environment();
  EXPECT_EQ(e.api_url, "https://api.kite.trade");
  EXPECT_EQ(e.login_url, "https://kite.zerodha.com");  // an empty setting counts as unset
  EXPECT_EQ(e.ticker_url, "wss://ws.kite.trade");
  {
    FakeKite fake;
    KiteEndpointSettings pointed(fake, std::string("ws://127.0.0.1:9/"));
    e = kite::kite_endpoints_from_environment();
    EXPECT_EQ(e.api_url, fake.api_url());
    EXPECT_EQ(e.login_url, fake.login_url());
    EXPECT_EQ(e.ticker_url, "ws://127.0.0.1:9");  // without the trailing '/'
  }
  // The settings are as they were once the fake's are gone.
  e = kite::kite_endpoints_from_environment();
  EXPECT_EQ(e.api_url, "https://api.kite.trade");
  // Looks at the variable itself, because the endpoint lookup gives the public address for an
  // empty and for an unset variable alike and could not show which one was put back.
  EXPECT_EQ(std::getenv("HALVEX_KITE_LOGIN_URL"), std::string());
}

// Gives each test its own folder, fake Kite and runtime. `start` can be called repeatedly over the
// same folder, which lets a test stop one back end and see what the next finds on disk.
class BackendLogin : public ::testing::Test {
 protected:
  BackendLogin() {
    (void)zerodha_backend::testing::global_logs_dir();
    std::filesystem::create_directories(sessions());
    net::HttpClientOptions o;
    // Loopback requests must reach the local servers directly, whatever proxy the environment
    // names.
    o.use_environment_proxy = false;
    o.timeout = 5s;
    browser_.emplace(*net::HttpClient::create(o));
  }

  [[nodiscard]] std::filesystem::path sessions() const {
    return dir_.path() / "zerodha" / "sessions";
  }

  // One run of the back end, serving its router on a loopback port.
  struct Run {
    lib::BrokerRuntime runtime;
    rt::CancellationToken stop_serving;
    rt::JoinHandle<void> serving;
    std::uint16_t port = 0;
    [[nodiscard]] std::string url(std::string_view path) const {
      return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
  };

  std::unique_ptr<Run> start() {
    app::ZerodhaSettings settings;
    settings.interest_rate = 0.06;
    settings.data_dir = dir_.path() / "zerodha";
    settings.session_dir = sessions();
    settings.api_key = fake_.options().api_key;
    settings.api_secret = fake_.options().api_secret;
    auto services = lib::default_backend_services();  // the endpoints come from the settings
    services.kite_client_options.http.use_environment_proxy = false;
    services.kite_client_options.http.timeout = 5s;
    // The worker hands the test the back end's state.
    services.workers = [this](app::ZerodhaState state) -> rt::Task<void> {
      {
        // The worker runs as a task on the runtime while the test thread reads `state_`, so both
        // sides take `mu_`. A later start overwrites the value.
        std::lock_guard lk(mu_);
        state_ = state;
      }
      // Keeps the worker alive until the back end's token is cancelled, instead of letting it
      // finish right after handing over the state.
      co_await state.token.cancelled();
    };
    // The limiter is built on `front_door_`, not on the back end's token, so a test can stop order
    // placement while the back end keeps running.
    auto started = runtime_.block_on(lib::start_zerodha_backend(
        std::move(settings), broker_core::limiter::RateLimiter(front_door_), std::move(services)));
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    auto run = std::make_unique<Run>();
    run->runtime = std::move(*started);
    // Port 0 lets the system pick a free port, which is read back below. Binding before the
    // serving task is spawned means a request sent straight after `start` finds an open port.
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    run->port = listener->port();
    run->serving =
        rt::spawn(runtime_.executor(),
                  net::serve(std::move(*listener), run->runtime.router, {}, run->stop_serving));
    return run;
  }

  // Serving is cancelled and joined first, so the router is no longer being served when the back
  // end behind it stops.
  void stop(std::unique_ptr<Run> run) {
    run->stop_serving.cancel();
    (void)runtime_.block_on(run->serving.join());
    (void)runtime_.block_on(broker_core::runtime::stop_backend(std::move(run->runtime)));
  }

  net::HttpResponse fetch(std::string method, std::string url) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    auto r = runtime_.block_on(browser_->send(std::move(req)));
    // A failed request is recorded and an empty response returned, so the caller carries on to its
    // own checks.
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : net::HttpResponse{};
  }

  // An empty body, as `fetch` returns after a failure, makes the parse throw, which also fails the
  // test.
  nlohmann::json status(const Run& run) {
    return nlohmann::json::parse(fetch("GET", run.url("/api/auth/kite/status")).body);
  }

  // Member order matters: `data_home_` reads this path while it is constructed, and `endpoints_`
  // needs `fake_` in the same way. Destruction runs in reverse, so the settings go before what
  // they refer to.
  zerodha_backend::testing::TempDir dir_;
  // The user's data-protection key lives in the test's folder.
  platform::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  FakeKite fake_;
  KiteEndpointSettings endpoints_{fake_};
  rt::CancellationToken front_door_;
  rt::Runtime runtime_{2};
  std::optional<net::HttpClient> browser_;
  std::mutex mu_;
  std::optional<app::ZerodhaState> state_;
};

// Plays the browser through the whole login, then restarts over the same folder and logs out.
TEST_F(BackendLogin, LogsInThroughTheFakesLoginPageAndRestoresAtTheNextStart) {
  auto first = start();
  ASSERT_TRUE(first);
  // Can only be set after the start, because the callback address contains the port chosen there.
  fake_.set_redirect_url(first->url("/api/auth/kite/callback"));
  EXPECT_EQ(status(*first)["logged_in"], false);

  auto login = fetch("POST", first->url("/api/auth/kite/login"));
  ASSERT_EQ(login.status, 200) << login.body;
  const auto login_url = nlohmann::json::parse(login.body)["login_url"].get<std::string>();
  EXPECT_TRUE(login_url.starts_with(fake_.login_url() + "/connect/login?v=3&")) << login_url;
  auto kite_page = fetch("GET", login_url);
  // The client hands the redirect back instead of following it, so the test reads `Location` and
  // makes the callback request itself.
  ASSERT_EQ(kite_page.status, 302);
  const auto back = kite_page.headers.get("Location");
  ASSERT_TRUE(back.has_value());
  auto page = fetch("GET", std::string(*back));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, kKiteCallbackPage);
  EXPECT_TRUE(std::filesystem::exists(sessions() / "kite-session.bin"));
  EXPECT_TRUE(
      std::filesystem::exists(dir_.path() / "xdg" / "com.halvex.quennovar" / "user-data.key"));
  const auto signed_in = status(*first);
  EXPECT_EQ(signed_in["logged_in"], true);
  EXPECT_EQ(signed_in["user_id"], fake_.options().user_id);
  // Ends the first run completely, so the second can know the login only from the saved files.
  stop(std::move(first));

  // The next start finds the saved session and has Kite confirm it once.
  auto next = start();
  ASSERT_TRUE(next);
  const auto restored = status(*next);
  EXPECT_EQ(restored["logged_in"], true);
  EXPECT_EQ(restored["user_name"], fake_.options().user_name);
  // The same fake serves both runs, so this count takes in the first one's requests as well as the
  // status call just made.
  EXPECT_EQ(fake_.requests_to("GET", "/user/profile").size(), 1u);

  // Logging out revokes the token at Kite and removes the file.
  auto out = fetch("POST", next->url("/api/auth/kite/logout"));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(fake_.requests_to("DELETE", "/session/token").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sessions() / "kite-session.bin"));
  EXPECT_EQ(status(*next)["logged_in"], false);
  stop(std::move(next));
}

TEST_F(BackendLogin, TheStartBuildsTheKiteLinkOverTheBackEndTokenAndTheFrontDoorsLimiter) {
  auto run = start();
  ASSERT_TRUE(run);
  // `start` can return before the worker task has run, so the test waits until the state has been
  // handed over.
  ASSERT_TRUE(kite_testing::eventually([&] {
    std::lock_guard lk(mu_);
    return state_.has_value();
  }));
  // Copies the state under the lock, so the checks below can read it without holding `mu_`.
  const app::ZerodhaState state = [&] {
    std::lock_guard lk(mu_);
    return *state_;
  }();
  ASSERT_TRUE(state.kite_session && state.kite_client);
  // The client and the state must share one session store; with separate ones, a login stored in
  // one would be unknown to the other.
  EXPECT_EQ(state.kite_client->session(), state.kite_session);
  EXPECT_EQ(state.kite_client->base_url(), fake_.api_url());
  EXPECT_EQ(state.kite_client->api_key(), fake_.options().api_key);
  EXPECT_EQ(state.kite_ticker_url, "wss://ws.kite.trade");  // not set by this test

  // Order mutations pass the front door's order limiter: once the front door stops, none does.
  const kite::KiteClient client = *state.kite_client;
  auto watch = state.kite_session->subscribe_session_watch();
  // Never cancelled, and the session watch stays the same for both calls. The only thing changed
  // between them is `front_door_`, so the second refusal must come from the limiter.
  rt::CancellationToken unrelated;
  auto before = runtime_.block_on(
      kite::acquire_order_placement_slot(client.placement_limits(), false, unrelated, watch));
  EXPECT_TRUE(before.has_value());
  front_door_.cancel();
  auto after = runtime_.block_on(
      kite::acquire_order_placement_slot(client.placement_limits(), false, unrelated, watch));
  EXPECT_EQ(
      after,
      (std::expected<void, error::ApiError>(std::unexpected(error::ApiError::unauthorized()))));

  // The client's waits end with the back end.
  EXPECT_FALSE(client.shutdown_token().is_cancelled());
  // The check just above ran with `front_door_` already cancelled, so it also shows that the front
  // door's token does not end the client's waits. Only this cancel does, and its effect must be
  // visible at once, without waiting.
  run->runtime.token.cancel();
  EXPECT_TRUE(client.shutdown_token().is_cancelled());
  stop(std::move(run));
}

}  // namespace
}  // namespace zerodha_backend::auth
