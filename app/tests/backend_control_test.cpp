/*
 * Runs the desktop app's broker back end through its start, stop, retry and status calls, over
 * real loopback sockets and files in a temporary directory. A test saves a profile and the broker
 * selection, starts the back end, then reads the outcome from HTTP answers on the reserved port,
 * the stored error and the events sent to the fake shell. A run goes on in the background after
 * the start returns and can fail there, so tests poll for its results. After a stop they wait
 * until is_running is false before they start again or look at what the run left behind. The
 * runtime state and the automation record are shared with the running back end, so their guarded
 * fields are read under the matching mutex.
 */
#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/state.h"
#include "app/src/backend_task.h"
#include "app/src/broker_commands.h"
#include "app/src/broker_profile_store.h"
#include "app/src/runtime_state.h"
#include "app/tests/fake_shell.h"
#include "app/tests/polling.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "platform/tests/temp_env.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "zerodha-backend/tests/test_support.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

namespace app {
namespace {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
namespace net = foundation::net;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeShell;
using testing::free_port;
using testing::make_call;
using testing::wait_until;

// Setup key for the Kotak and Dhan profiles whose sign-in goes to a listener that never answers,
// so no code derived from it is ever checked.
const std::string kTotp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

// Gives each test its own app, runtime state, automation record and temporary data directory.
// Zerodha runs with stub workers unless a test puts in its own launcher.
class BackendControl : public ::testing::Test {
 protected:
  // Registers the state objects before any test starts a back end and replaces the parts of the
  // launch that would reach outside the test: the Zerodha workers and the fixed callback port.
  void SetUp() override {
    (void)zerodha_backend::testing::global_logs_dir();
    app_.local_data_dir = tmp_.path() / "local";
    app_.shell = &shell_;
    app_.states.manage(state_);
    app_.states.manage(automation_);
    // Keeps a copy of the settings before they are moved into the adapter, so a test can compare
    // what the start derived from the saved profile.
    state_->launch.zerodha = [this](zerodha_backend::app::ZerodhaSettings settings) {
      settings_seen_ = settings;
      zerodha_backend::lib::BackendServices services;
      services.workers = [](zerodha_backend::app::ZerodhaState s) -> rt::Task<void> {
        // The stub makes no broker calls. It stays pending until the run's token is cancelled, so
        // it ends with the run and not before it.
        co_await s.token.cancelled();
      };
      return std::unique_ptr<quennovar_backend::adapters::BrokerAdapter>(
          std::make_unique<quennovar_backend::adapters::ZerodhaAdapter>(std::move(settings),
                                                                        std::move(services)));
    };
    // A port found free at this moment replaces the usual callback port, so a test does not
    // collide with another program on the machine. The number is kept here because some tests
    // occupy it on purpose.
    state_->launch.server.kite_callback_port = free_port(runtime_.executor());
    state_->launch.server.shutdown_grace = 1s;
  }

  // Ends a run that the test left going. The wait matters because the members are destroyed next,
  // the temporary directory first, while a live run would still be using the files, the state and
  // the runtime.
  void TearDown() override {
    stop_backend(*state_);
    EXPECT_TRUE(wait_until([&] { return !state_->is_running(); }));
  }

  fs::path folder() const { return app_.local_data_dir / "broker-profiles"; }

  // Writes both files a start needs: the profile and the name of the active broker. The broker is
  // read before the credentials are moved away. A failed ASSERT here returns from this helper
  // only, so the calling test carries on with the failure recorded.
  void save_and_select(Credentials c) {
    const auto broker = c.broker();
    ASSERT_TRUE(save_broker_profile(folder(), std::move(c)));
    ASSERT_TRUE(write_active_broker(folder(), broker));
  }
  void save_zerodha() {
    Credentials c(Broker::Zerodha);
    c.set("api_key", "kitekey77");
    c.set("api_secret", "kitesecret88");
    save_and_select(std::move(c));
  }

  std::optional<std::string> error() { return state_->error(); }

  // The status of GET /api/capabilities on the back-end port, with or without the token.
  int capabilities_status(std::uint16_t port, bool with_token) {
    // The environment's proxy is switched off so that the loopback request goes straight to the
    // back end. No reply at all gives -1, which differs from every HTTP status, so callers can
    // poll while the server is still coming up.
    auto client = net::HttpClient::create({.use_environment_proxy = false});
    auto request =
        net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/api/capabilities");
    if (with_token) request.header("x-halvex-session", state_->session_token);
    request.timeout = 5s;
    auto reply = runtime_.block_on(client->send(std::move(request)));
    return reply ? reply->status : -1;
  }

  // Gives 0 when no port has been reserved. The number outlives a run, so it can be read between
  // runs as well.
  std::uint16_t reserved_port() {
    std::lock_guard lk(state_->reserved_mu);
    return state_->reserved.port.value_or(0);
  }

  // Keeps the payloads in the order they were sent, so tests can compare the whole list and notice
  // an extra or repeated line.
  std::vector<json> backend_logs() {
    std::vector<json> out;
    for (auto& [event, payload] : shell_.emitted()) {
      if (event == "backend-log") out.push_back(payload);
    }
    return out;
  }

  // Declared first and therefore destroyed last: the shell below is built on this runtime.
  rt::Runtime runtime_{2};
  FakeShell shell_{runtime_};
  App app_;
  std::shared_ptr<RuntimeState> state_ = new_runtime_state();
  std::shared_ptr<app::automation::Automation> automation_ =
      app::automation::new_automation_state();
  // Empty until the fixture's own Zerodha launcher is called. It stays empty for the other brokers
  // and when a test replaces that launcher.
  std::optional<zerodha_backend::app::ZerodhaSettings> settings_seen_;
  platform::testing::TempDir tmp_;
};

TEST_F(BackendControl, SessionTokenIsSixtyFourHexDigitsAndPerProcessState) {
  EXPECT_EQ(state_->session_token.size(), 64u);
  EXPECT_EQ(state_->session_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second state made in the same process gets its own token, so the value is tied to the state
  // object and not to the program.
  EXPECT_NE(new_runtime_state()->session_token, state_->session_token);
}

TEST_F(BackendControl, NoSelectionStartsNothingAndReportsNoError) {
  start_backend(app_, state_);
  EXPECT_FALSE(state_->is_running());
  // The key is present with a null value when there is no error. The extra parentheses keep the
  // commas inside the braces from being taken as separators between macro arguments.
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", nullptr}}));
  EXPECT_TRUE(shell_.emitted().empty());
}

TEST_F(BackendControl, SelectedBrokerWithoutProfileOrWithAnUnreadableSelection) {
  // The selection is written by hand, without a profile, so the folder that saving would need has
  // to be made first.
  fs::create_directories(folder());
  { std::ofstream(folder() / "active-broker") << "dhan"; }
  start_backend(app_, state_);
  EXPECT_FALSE(state_->is_running());
  EXPECT_EQ(error(), "Enter credentials for the selected broker.");
  { std::ofstream(folder() / "active-broker") << "dhan\n"; }
  // The one added newline turns a known broker name into an unreadable selection: the content is
  // matched whole and not trimmed. The new sentence also replaces the one stored by the first
  // start.
  start_backend(app_, state_);
  EXPECT_EQ(error(), "The broker selection is unreadable. Select a broker to continue.");
  EXPECT_EQ(reserved_port(), 0);  // nothing was reserved
}

TEST_F(BackendControl, ZerodhaRunsFromTheSavedProfileOnTheReservedPortAndStopsCleanly) {
  save_zerodha();
  // broker_info before the first start reserves the port; the start serves on that socket.
  auto reply = broker_info(app_, make_call(&shell_, "main"), *state_);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto info = foundation::json::embedded_record(*reply);
  ASSERT_TRUE(info.has_value());
  // The port is read from the answer given before the start. The requests below use this number,
  // so they succeed only if the start serves on the port already announced to the window.
  const auto port = (*info)["connection"]["port"].get<std::uint16_t>();
  EXPECT_EQ((*info)["connection"]["token"], state_->session_token);

  start_backend(app_, state_);
  // Checked without polling: the run is marked as running by the time start_backend returns.
  ASSERT_TRUE(state_->is_running());
  EXPECT_EQ(capabilities_status(port, false), 401);
  EXPECT_EQ(capabilities_status(port, true), 200);
  EXPECT_EQ(error(), std::nullopt);
  ASSERT_TRUE(settings_seen_.has_value());
  EXPECT_EQ(settings_seen_->api_key, "kitekey77");
  EXPECT_EQ(settings_seen_->api_secret, "kitesecret88");
  EXPECT_EQ(settings_seen_->bind_address.port, port);
  // The redirect stays on port 3000 although the fixture moved the callback listener to a free
  // port, so the address is not derived from that setting.
  EXPECT_EQ(settings_seen_->login_redirect_url, "http://127.0.0.1:3000/api/auth/kite/callback");
  EXPECT_EQ(settings_seen_->interest_rate, 0.06);
  EXPECT_EQ(settings_seen_->data_dir, app_.local_data_dir / "data" / "zerodha");
  EXPECT_TRUE(fs::is_directory(app_.local_data_dir / "data" / "zerodha" / "sessions"));
  // The credentials are redacted from the logs from now on.
  const auto secrets = zerodha_backend::logging::backend_log()->secrets();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "kitesecret88"), secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "kitekey77"), secrets.end());

  // A second start while running changes nothing.
  ASSERT_TRUE(wait_until([&] { return !backend_logs().empty(); }));
  // The first log line is awaited above because events can arrive after the start returns. A
  // second run would send the same text again and make the list two entries long.
  start_backend(app_, state_);
  EXPECT_EQ(backend_logs(), (std::vector<json>{"Starting broker backend"}));

  const auto revision = [&] {
    std::lock_guard lk(automation_->mu);
    return automation_->state.revision;
  };
  const auto restarting = [&] {
    std::lock_guard lk(automation_->mu);
    return automation_->state.restarting;
  };
  // Taken while the run is live, so the change caused by the stop can be counted exactly.
  const auto before = revision();
  EXPECT_FALSE(restarting());
  stop_backend(*state_);
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  EXPECT_EQ(error(), std::nullopt);  // a stop is not an error
  // The end of the run invalidates the automation record exactly once: with a revision of n before
  // the stop, it is n + 1 here and restarting is set. Both are in place by the time is_running
  // reads false.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(restarting());
  EXPECT_EQ(backend_logs(), (std::vector<json>{"Starting broker backend"}));

  // A retry starts a new run on the same port, with a new token.
  ASSERT_TRUE(backend_retry(app_, make_call(&shell_, "main"), state_).has_value());
  ASSERT_TRUE(state_->is_running());
  EXPECT_EQ(reserved_port(), port);
  EXPECT_EQ(capabilities_status(port, true), 200);
}

TEST_F(BackendControl, EveryRunRunsOneAutomationLoopUntilItsServerEnds) {
  // The real Zerodha back end, with Kite at in-process fakes.
  ::testing::fakes::kite::FakeKite kite;
  ::testing::fakes::kite::FakeTicker ticker(kite.options().api_key, "no-session");
  // This launcher replaces the fixture's stub so that the default services run. It holds the fakes
  // by reference, so it may be called only while this test's body is running.
  state_->launch.zerodha = [&](zerodha_backend::app::ZerodhaSettings settings) {
    auto services = zerodha_backend::lib::default_backend_services();
    services.kite_endpoints.api_url = kite.base_url();
    services.kite_endpoints.login_url = kite.base_url();
    services.kite_endpoints.ticker_url = ticker.url();
    services.kite_client_options.http.use_environment_proxy = false;
    return std::unique_ptr<quennovar_backend::adapters::BrokerAdapter>(
        std::make_unique<quennovar_backend::adapters::ZerodhaAdapter>(std::move(settings),
                                                                      std::move(services)));
  };
  save_zerodha();
  // All three values are copied under one lock, so they belong to the same moment. The client is a
  // null pointer until a run has set the record's api, and is compared as a pointer to tell
  // whether the context was replaced.
  const auto record = [&] {
    std::lock_guard lk(automation_->mu);
    return std::tuple(automation_->state.api ? automation_->state.api->http : nullptr,
                      automation_->state.reason, automation_->state.restarting);
  };
  // The first round goes through start_backend and the second through backend_retry, so both ways
  // in have to give the same loop behaviour.
  for (int run = 0; run < 2; ++run) {
    {
      std::lock_guard lk(automation_->mu);
      // Without this the second round could pass on the reason left by the first, before its own
      // loop had done anything.
      automation_->state.reason.clear();
    }
    if (run == 0) {
      start_backend(app_, state_);
    } else {
      ASSERT_TRUE(backend_retry(app_, make_call(&shell_, "main"), state_).has_value());
    }
    ASSERT_TRUE(state_->is_running());
    // The loop's passes reach the front door, where no Kite session is signed in yet.
    ASSERT_TRUE(
        wait_until([&] { return std::get<1>(record()) == app::automation::kWaitingForAccount; }));
    const auto [client, reason, restarting] = record();
    // In the second round the flag was still set from the previous stop, so the new run has to
    // have cleared it.
    EXPECT_FALSE(restarting);
    {
      std::lock_guard lk(automation_->mu);
      // The loop talks to the back end through the same front door as the window does, hence the
      // reserved port.
      EXPECT_EQ(automation_->state.api->port, reserved_port());
    }
    // One loop: the context it took at its start stays, pass after pass.
    {
      std::lock_guard lk(automation_->mu);
      // An emptied reason can only be filled by a later pass, so the wait below proves that the
      // loop went round again. The client pointer is then compared with the one seen before.
      automation_->state.reason.clear();
    }
    ASSERT_TRUE(wait_until([&] { return !std::get<1>(record()).empty(); }));
    EXPECT_EQ(std::get<0>(record()), client);

    stop_backend(*state_);
    ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
    // The loop is gone with the server: the record stays as the invalidation left it.
    EXPECT_TRUE(std::get<2>(record()));
    EXPECT_EQ(std::get<0>(record()), client);
  }
}

TEST_F(BackendControl, FailedRunIsReportedByTheStatusCommandAndRetriedOnceTheCauseIsGone) {
  save_zerodha();
  // Holding the callback port lets the start itself go ahead and makes the run fail afterwards, in
  // the background.
  auto occupied = net::Listener::bind(runtime_.executor(), "127.0.0.1",
                                      state_->launch.server.kite_callback_port);
  ASSERT_TRUE(occupied.has_value());
  // Held in an optional so that the capture can be ended as soon as the records are read, before
  // the retry later in the test logs anything.
  std::optional<zerodha_backend::testing::CaptureLogs> logs;
  logs.emplace();
  start_backend(app_, state_);
  // No stop is requested here: the run ends by itself when its callback listener cannot bind.
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  const auto stopped = logs->with_message("Broker backend stopped");
  logs.reset();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, foundation::log::Level::Error);
  EXPECT_EQ(stopped[0].target, "halvex_zurove_lib::desktop_broker");
  EXPECT_EQ(stopped[0].field("operation"), "backend_startup");
  EXPECT_EQ(stopped[0].field("broker"), "zerodha");
  // The run started its automation loop (it took the run's port) and stopped it again.
  {
    std::lock_guard lk(automation_->mu);
    ASSERT_TRUE(automation_->state.api.has_value());
    EXPECT_EQ(automation_->state.api->port, reserved_port());
    EXPECT_TRUE(automation_->state.restarting);
  }
  // One text is expected in three places: the log record's error field, the status command's
  // answer and the last event sent to the window.
  const auto text = quennovar_backend::api::callback_port_occupied_text(
      Broker::Zerodha, state_->launch.server.kite_callback_port);
  EXPECT_EQ(stopped[0].field("error"), text);
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", text}}));
  EXPECT_EQ(backend_logs(), (std::vector<json>{"Starting broker backend", text}));
  const auto port = reserved_port();

  // Frees the callback port, which is the only thing changed before the retry.
  occupied->close();
  ASSERT_TRUE(backend_retry(app_, make_call(&shell_, "main"), state_).has_value());
  ASSERT_TRUE(state_->is_running());
  // Read straight after the retry, so the old error is cleared as part of starting and does not
  // wait for the server to answer.
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", nullptr}}));
  EXPECT_EQ(reserved_port(), port);
  EXPECT_EQ(capabilities_status(port, true), 200);
}

TEST_F(BackendControl, PortTakenBetweenRunsFailsTheStartAndStaysReserved) {
  save_zerodha();
  start_backend(app_, state_);
  const auto port = reserved_port();
  stop_backend(*state_);
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  // This bind succeeds because the ended run has given up its socket. Only the port number is
  // still remembered.
  auto intruder = net::Listener::bind(runtime_.executor(), "127.0.0.1", port);
  ASSERT_TRUE(intruder.has_value());
  start_backend(app_, state_);
  // No polling is needed: the back-end port is bound before a run is marked as running, so this
  // failure shows at once. An occupied callback port, in contrast, only shows after the start.
  EXPECT_FALSE(state_->is_running());
  EXPECT_EQ(error(), "Unable to allocate the local backend port");
  // The start does not move to another port. The window may already have been given this number,
  // and a later retry tries it again.
  EXPECT_EQ(reserved_port(), port);
}

TEST_F(BackendControl, RetryServesOnlyTheMainWindowAndRestartsOnceSignedInBrokers) {
  auto refused = backend_retry(app_, make_call(&shell_, "chart-1"), state_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Retry the broker backend from the main window.");

  // The Kotak back end's own sign-in goes to a local listener that never answers, so it stays on
  // this machine and no sign-in outcome is stored while the test looks.
  auto silent = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  platform::testing::ScopedEnv login("HALVEX_KOTAK_LOGIN_URL",
                                     "http://127.0.0.1:" + std::to_string(silent->port()));
  Credentials k(Broker::Kotak);
  k.set("consumer_key", "tok");
  k.set("mobile_number", "+919876543210");
  k.set("ucc", "UCC1");
  k.set("totp_secret", kTotp);
  k.set("mpin", "123456");
  save_and_select(std::move(k));
  {
    // No run exists yet. Setting the flag alone is enough to reach the retry's branch for a broker
    // that is running.
    std::lock_guard lk(state_->running_mu);
    state_->running = true;  // as while the Kotak back end runs
  }
  // The answer is a plain null, and the restart is asked of the shell. Zerodha differs: a retry
  // during its run asks for no restart.
  EXPECT_EQ(backend_retry(app_, make_call(&shell_, "main"), state_).value(), json(nullptr));
  EXPECT_EQ(shell_.restart_count(), 1);
  {
    // The flag was set by hand, so no ending run will clear it. Left set, the next retry would ask
    // for a second restart and start nothing.
    std::lock_guard lk(state_->running_mu);
    state_->running = false;
  }
  // Stopped: a new run in this process, the Kotak back end serving behind the front door.
  EXPECT_EQ(backend_retry(app_, make_call(&shell_, "main"), state_).value(), json(nullptr));
  EXPECT_EQ(shell_.restart_count(), 1);
  // The port is looked up again on each attempt, and an attempt without a reply counts as not
  // ready.
  ASSERT_TRUE(wait_until([&] { return capabilities_status(reserved_port(), true) == 200; }));
  EXPECT_TRUE(state_->is_running());
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", nullptr}}));
}

TEST_F(BackendControl, ASavedDhanProfileStartsTheDhanBackEndAndEveryStartReadsItsFiles) {
  // Every Dhan endpoint is a local listener that never answers: no test reaches Dhan's hosts.
  auto silent = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  const std::string local = "http://127.0.0.1:" + std::to_string(silent->port());
  platform::testing::ScopedEnv login("HALVEX_DHAN_LOGIN_URL", local + "/app/generateAccessToken");
  platform::testing::ScopedEnv api("HALVEX_DHAN_API_URL", local + "/v2");
  platform::testing::ScopedEnv master("HALVEX_DHAN_SCRIP_MASTER_URL",
                                      local + "/api-data/api-scrip-master-detailed.csv");
  Credentials d(Broker::Dhan);
  d.set("client_id", "1000000001");
  d.set("pin", "123456");
  d.set("totp_secret", kTotp);
  save_and_select(std::move(d));
  // Anything but a 200 with readable JSON becomes a null value, so the polling below treats a
  // server that is not ready like a wrong answer and tries again.
  const auto session = [&] {
    auto client = net::HttpClient::create({.use_environment_proxy = false});
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(reserved_port()) +
                                         "/api/session");
    request.header("x-halvex-session", state_->session_token);
    request.timeout = 5s;
    auto reply = runtime_.block_on(client->send(std::move(request)));
    if (!reply || reply->status != 200) return json();
    auto body = foundation::json::parse(reply->body);
    return body ? *body : json();
  };
  // The object check must come first: looking up a key in a const JSON value that is null throws.
  const auto signed_out = [&] {
    const auto body = session();
    return body.is_object() && body["broker"] == "dhan" && body["logged_in"] == false &&
           body["credentials_configured"] == true;
  };

  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  ASSERT_TRUE(wait_until(signed_out));
  // The account folder is named after the saved client ID, so files of different Dhan accounts
  // stay apart.
  const auto account = app_.local_data_dir / "data" / "dhan" / "accounts" / "1000000001";
  EXPECT_TRUE(fs::exists(account / "charts.sqlite"));
  stop_backend(*state_);
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  // The login still waiting for the silent listener ends with the stop: the connect task reports
  // that attempt as a failed sign-in like any other, unless the stop aborted it first.
  const auto after_stop = error();
  // Both outcomes are accepted because the stop and the failing login race each other. The message
  // after the check is evaluated only on failure, and then after_stop holds a value, so
  // dereferencing it there is valid.
  EXPECT_TRUE(!after_stop ||
              *after_stop ==
                  "Dhan sign-in failed. Check saved client ID, PIN, TOTP setup key and system "
                  "clock in broker settings, then retry.")
      << *after_stop;

  // Each start reads the account's files anew: a journal that no longer reads stops the next one.
  { std::ofstream(account / "pending-intents.json") << "[]"; }
  // The array [] is valid JSON and is still refused as a journal. The retry reports success all
  // the same, since the file is read later in the run and the refusal arrives through the stored
  // error.
  ASSERT_TRUE(backend_retry(app_, make_call(&shell_, "main"), state_).has_value());
  ASSERT_TRUE(wait_until([&] { return error().has_value(); }));
  EXPECT_EQ(error(),
            "Dhan pending intent journal is unreadable. Review your Dhan order book before "
            "restoring this file.");
  // The error can be stored before the run is over. The retry below begins a new run only when
  // none is marked as running, so the end is awaited as well.
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  // Removing the file is enough to recover, because nothing about the refusal is remembered from
  // one start to the next.
  fs::remove(account / "pending-intents.json");
  ASSERT_TRUE(backend_retry(app_, make_call(&shell_, "main"), state_).has_value());
  ASSERT_TRUE(state_->is_running());
  ASSERT_TRUE(wait_until(signed_out));
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", nullptr}}));
}

TEST_F(BackendControl, ASavedFyersProfileStartsTheFyersBackEndWithItsCallbackListener) {
  // Every Fyers endpoint is a local listener that never answers: no test reaches Fyers' hosts.
  auto silent = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  const std::string local = "127.0.0.1:" + std::to_string(silent->port());
  platform::testing::ScopedEnv api("HALVEX_FYERS_API_URL", "http://" + local + "/api/v3");
  platform::testing::ScopedEnv data("HALVEX_FYERS_DATA_URL", "http://" + local + "/data");
  platform::testing::ScopedEnv symbols("HALVEX_FYERS_SYMBOLS_URL",
                                       "http://" + local + "/sym_details");
  platform::testing::ScopedEnv market("HALVEX_FYERS_MARKET_SOCKET_URL",
                                      "ws://" + local + "/hsm/v1-5/prod");
  platform::testing::ScopedEnv orders("HALVEX_FYERS_ORDER_SOCKET_URL",
                                      "ws://" + local + "/trade/v3");
  // Fyers takes its callback port from the saved redirect address, not from the launch settings.
  // The chosen number goes into redirect_uri below, and that is where the listener is expected.
  const auto callback = free_port(runtime_.executor());
  const std::string cb = "http://127.0.0.1:" + std::to_string(callback);
  Credentials f(Broker::Fyers);
  f.set("app_id", "XC4EOD1ZB6-100");
  f.set("app_secret", "fyerssecret55");
  f.set("client_id", "XY01234");
  f.set("redirect_uri", cb + "/api/auth/fyers/callback");
  save_and_select(std::move(f));
  // Returns the status even when the body is not JSON, with a null body in that case. A request
  // without any reply gives -1.
  const auto get = [&](const std::string& url, bool with_token) {
    auto client = net::HttpClient::create({.use_environment_proxy = false});
    auto request = net::HttpRequest::get(url);
    if (with_token) request.header("x-halvex-session", state_->session_token);
    request.timeout = 5s;
    auto reply = runtime_.block_on(client->send(std::move(request)));
    if (!reply) return std::pair<int, json>{-1, json()};
    auto body = foundation::json::parse(reply->body);
    return std::pair<int, json>{reply->status, body ? *body : json()};
  };
  const auto front = [&](const std::string& path) {
    return get("http://127.0.0.1:" + std::to_string(reserved_port()) + path, true);
  };

  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  ASSERT_TRUE(wait_until([&] { return front("/api/session").first == 200; }));
  const json session = front("/api/session").second;
  EXPECT_EQ(session["broker"], "fyers");
  EXPECT_EQ(session["logged_in"], false);
  EXPECT_EQ(session["credentials_configured"], true);
  // The front door's session answer is the back end's status.
  json status = front("/api/auth/fyers/status").second;
  // The broker name is set by hand because it is the one field in which the two answers may
  // differ. All the others must be equal.
  status["broker"] = "fyers";
  EXPECT_EQ(session, status);
  EXPECT_TRUE(fs::exists(app_.local_data_dir / "data" / "fyers" / "accounts" / "XY01234" /
                         "charts.sqlite"));
  // The callback listener serves its one path without the session token, nothing else.
  EXPECT_EQ(get(cb + "/api/session", false).first, 404);
  // The 400 shows that the path is served and that the made-up state and code are turned down. An
  // unknown path gives 404, as above, and a missing session token would give 401 at the front
  // door.
  EXPECT_EQ(get(cb + "/api/auth/fyers/callback?state=x&auth_code=y", false).first, 400);
  // The app secret is redacted from the logs while the run lasts.
  const auto secrets = zerodha_backend::logging::backend_log()->secrets();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "fyerssecret55"), secrets.end());

  // A retry while Fyers runs restarts the application.
  EXPECT_EQ(backend_retry(app_, make_call(&shell_, "main"), state_).value(), json(nullptr));
  // The fake shell only counts the request and this process goes on, so the run has to be stopped
  // explicitly below.
  EXPECT_EQ(shell_.restart_count(), 1);

  // A taken callback port ends the next run with its text.
  stop_backend(*state_);
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
  // Binding the port again works only because the stopped run has closed its callback listener.
  auto holder = net::Listener::bind(runtime_.executor(), "127.0.0.1", callback);
  ASSERT_TRUE(holder.has_value());
  start_backend(app_, state_);
  ASSERT_TRUE(wait_until([&] { return error().has_value(); }));
  // The sentence names the port taken from the redirect address, so the user can tell which one to
  // free.
  EXPECT_EQ(error(), "Fyers login callback port " + std::to_string(callback) +
                         " is occupied. Close the application using that port and retry.");
}

TEST_F(BackendControl, AWrongDhanPinAgainstTheFakeGivesTheShellsSignInFailure) {
  ::testing::fakes::dhan::FakeDhan dhan;
  platform::testing::ScopedEnv login("HALVEX_DHAN_LOGIN_URL", dhan.login_url());
  platform::testing::ScopedEnv api("HALVEX_DHAN_API_URL", dhan.rest_base_url());
  platform::testing::ScopedEnv master("HALVEX_DHAN_SCRIP_MASTER_URL", dhan.scrip_master_url());
  Credentials d(Broker::Dhan);
  d.set("client_id", dhan.account().client_id);
  // The client ID and setup key are the fake account's own, which leaves the PIN as the only wrong
  // value.
  d.set("pin", "654321");
  d.set("totp_secret", dhan.account().totp_secret);
  save_and_select(std::move(d));
  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  ASSERT_TRUE(wait_until([&] { return error().has_value(); }));
  EXPECT_EQ(backend_get_status(*state_),
            (json{{"error",
                   "Dhan sign-in failed. Check saved client ID, PIN, TOTP setup key and system "
                   "clock in broker settings, then retry."}}));
  EXPECT_EQ(dhan.logins(), 0u);
  // The fake and the environment overrides are destroyed when this body returns, before TearDown
  // runs, so the run is ended here while they still exist.
  stop_backend(*state_);
  ASSERT_TRUE(wait_until([&] { return !state_->is_running(); }));
}

TEST_F(BackendControl, RetryWithZerodhaRunningDoesNothing) {
  save_zerodha();
  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  ASSERT_TRUE(wait_until([&] { return !backend_logs().empty(); }));
  EXPECT_EQ(backend_retry(app_, make_call(&shell_, "main"), state_).value(), json(nullptr));
  EXPECT_EQ(shell_.restart_count(), 0);
  // The absence of an event cannot be polled for, so a second run is given a short time in which
  // its log line would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend_logs().size(), 1u);  // no second run
}

TEST_F(BackendControl, StopWithoutARunCancelsTheTokenOnly) {
  // The token is copied under its lock before the stop. The copy shares its state with the
  // original, so it shows the cancellation made afterwards.
  const auto token = [&] {
    std::lock_guard lk(state_->cancel_mu);
    return state_->backend_cancel;
  }();
  // No receivers means that no run is listening for the shutdown signal, which is the case this
  // test needs.
  EXPECT_EQ(state_->shutdown.receiver_count(), 0u);
  stop_backend(*state_);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(state_->shutdown.borrow());  // no signal was sent
}

TEST_F(BackendControl, SignInReportsSetAndClearTheBrokersSentence) {
  // Called directly, without a run: the report writes to the same error slot that the status
  // command reads.
  report_dhan_sign_in(state_, false);
  EXPECT_EQ(backend_get_status(*state_),
            (json{{"error",
                   "Dhan sign-in failed. Check saved client ID, PIN, TOTP setup key and system "
                   "clock in broker settings, then retry."}}));
  report_dhan_sign_in(state_, true);
  EXPECT_EQ(backend_get_status(*state_), (json{{"error", nullptr}}));
  report_fyers_sign_in(state_, false);
  EXPECT_EQ(error(),
            "Fyers sign-in failed. Verify your Fyers app settings and sign in again in your "
            "browser.");
  // The Fyers sentence is still stored at this point. A new failure replaces it, with no success
  // needed in between.
  report_kotak_sign_in(state_, false);
  EXPECT_EQ(error(),
            "Kotak sign-in failed. Check your saved credentials and system clock, then retry.");
}

TEST(LoopbackListener, BindsLoopbackOnlyNonBlockingAndReservesOnce) {
  ReservedListener reserved;
  auto port = reserve_backend_port(reserved);
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(reserved.socket.valid());
  EXPECT_EQ(reserved.socket.local_port(), *port);
  // Reads the flags from the descriptor itself, so the check covers the socket's real mode and not
  // only what the wrapper says.
  EXPECT_NE(::fcntl(reserved.socket.fd(), F_GETFL, 0) & O_NONBLOCK, 0);
  // The descriptor is remembered because an equal port number alone would not show whether the
  // second call had closed the socket and bound it again.
  const int fd = reserved.socket.fd();
  EXPECT_EQ(reserve_backend_port(reserved).value(), *port);
  EXPECT_EQ(reserved.socket.fd(), fd);  // kept, not rebound
  auto again = bind_loopback_listener(*port);
  ASSERT_FALSE(again.has_value());  // the port is held
  EXPECT_EQ(again.error(), "Unable to allocate the local backend port");
}

}  // namespace
}  // namespace app
