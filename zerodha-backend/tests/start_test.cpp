/*
 * Starts and stops the back end inside the test process and checks what each leaves behind: the
 * returned runtime, its log events, its event streams and the stop report. The StartTest cases
 * build settings over a temporary folder and go through start(); where they need the back end's
 * inner state, a test worker copies it into state_ under mu_ and captured_state() waits for it. A
 * runtime that started is moved into stop_backend before its test ends. The SupervisorTest cases
 * drive the shutdown supervisor alone, with hand-made tokens, worker and recorder signal, so the
 * order of a stop can be watched step by step.
 */
#include "zerodha-backend/src/lib/start.h"

#include "broker-core/src/runtime/backend.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "zerodha-backend/src/logging/logging.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace zerodha_backend::lib {
namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using namespace std::chrono_literals;
using broker_core::limiter::RateLimiter;
using error::ApiError;
using module_events::Channel;

// The capturing worker writes to this fixture through `this`, so a back end started with it must
// be stopped before the fixture goes: state_ and mu_ are declared after rt_ and are therefore
// destroyed before it.
class StartTest : public ::testing::Test {
 protected:
  // Missing credentials are the default. The bind address is checked only as text in the start's
  // log event; the test that sends requests binds a listener of its own.
  app::ZerodhaSettings settings(std::optional<std::string> key = std::nullopt,
                                std::optional<std::string> secret = std::nullopt) {
    app::ZerodhaSettings s;
    s.interest_rate = 0.06;
    s.login_redirect_url = "http://127.0.0.1:3000/api/auth/kite/callback";
    // Everything lives below the temporary folder, which lets tests predict paths such as
    // zerodha/instruments.sqlite and see that no zerodha/logs folder appeared.
    s.data_dir = data_.path() / "zerodha";
    s.session_dir = s.data_dir / "sessions";
    s.api_key = std::move(key);
    s.api_secret = std::move(secret);
    s.bind_address = {"127.0.0.1", 49152};
    return s;
  }

  // Services whose worker hands the test the back end's state and runs until the token fires.
  BackendServices capturing_services() {
    BackendServices services;
    // A lambda's captures stay in the closure and are not copied into the coroutine frame, so the
    // closure must live until the worker has ended. The state is a parameter and does live in the
    // frame.
    services.workers = [this](app::ZerodhaState state) -> rt::Task<void> {
      {
        // The inner block drops the lock before the worker suspends. A coroutine may resume on
        // another thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lk(mu_);
        state_ = state;
      }
      co_await state.token.cancelled();
      // Reached only when the worker runs on after the token fired, so true means it ended by
      // itself and was not aborted.
      worker_ended_ = true;
    };
    return services;
  }

  // Polls because the worker runs on the runtime's threads: 500 tries 2 ms apart, about one
  // second. Returns a copy, so the caller works without mu_.
  app::ZerodhaState captured_state() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        if (state_) return *state_;
      }
      std::this_thread::sleep_for(2ms);
    }
    // The ASSERT macros need a function returning void, so the failure is recorded here and an
    // empty state is returned rather than reading an empty optional.
    ADD_FAILURE() << "the worker never started";
    return app::new_zerodha_state({}, {}, {}, rt::CancellationToken());
  }

  // The limiter is built on the caller's token, so a test that keeps its own copy can see when the
  // stop cancels it.
  std::expected<BrokerRuntime, std::string> start(app::ZerodhaSettings s, BackendServices services,
                                                  rt::CancellationToken front_door = {}) {
    return rt_.block_on(
        start_zerodha_backend(std::move(s), RateLimiter(front_door), std::move(services)));
  }

  testing::TempDir data_;
  rt::Runtime rt_{2};
  std::mutex mu_;
  std::optional<app::ZerodhaState> state_;
  std::atomic<bool> worker_ended_{false};
};

// One full life of a back end, in order: start, requests over HTTP, module events, a snapshot,
// then the stop. Later steps use the runtime and the state obtained by earlier ones.
TEST_F(StartTest, StartsServesPublishesSnapshotsAndStops) {
  const auto& logs_dir = testing::global_logs_dir();  // the shell set logging up first
  testing::CaptureLogs logs;
  rt::CancellationToken front_door;
  auto runtime = start(settings(), capturing_services(), front_door);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(logging::backend_logs_dir(), logs_dir);  // the start's own set-up changed nothing
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "zerodha" / "logs"));

  auto starting = logs.with_message("Zerodha backend starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].target, "zerodha_backend");
  EXPECT_EQ(starting[0].field("operation"), "startup");
  EXPECT_EQ(starting[0].field("bind"), "127.0.0.1:49152");
  EXPECT_EQ(starting[0].field("credentials_configured"), "false");
  const auto running = runtime->tasks.running();
  // Only the presence of these names is checked, so further tasks in the group do not fail the
  // test.
  for (const char* name : {"market relay", "trading relay", "stream workers", "shutdown"}) {
    EXPECT_NE(std::find(running.begin(), running.end(), name), running.end()) << name;
  }

  // Served over a real loopback socket, behind the guard.
  auto listener = net::Listener::bind(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message;
  // Binding to port 0 lets the system pick a free port, so runs side by side cannot collide; the
  // real number has to be read back.
  const auto port = listener->port();
  rt::CancellationToken stop_serving;
  auto server = rt::spawn(rt_.executor(), net::serve(*listener, runtime->router, {}, stop_serving));
  // A proxy set in the machine's environment could otherwise take the loopback requests.
  auto client = net::HttpClient::create({.use_environment_proxy = false});
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto health = rt_.block_on(client->send(net::HttpRequest::get(base + "/health")));
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"success":true})");
  // Same address and path as the request that got 200; only the Origin header differs, so the 403
  // is due to it.
  auto foreign = rt_.block_on(client->send(
      net::HttpRequest::get(base + "/health").header("Origin", "https://evil.example")));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The order operations are installed: without a login they refuse as unauthorised, not as
  // routes this build lacks.
  auto cancel_all =
      rt_.block_on(client->send(net::HttpRequest{"DELETE", base + "/api/trading/orders"}));
  ASSERT_TRUE(cancel_all) << cancel_all.error().message;
  EXPECT_EQ(cancel_all->status, 401) << cancel_all->body;
  // Serving has a token of its own, so the back end keeps running for the event and snapshot
  // checks below.
  stop_serving.cancel();
  (void)rt_.block_on(server.join());

  // Module events reach the hub's streams: trading news on the trading stream only.
  auto state = captured_state();
  // Both receivers are subscribed before anything is published, so neither event can pass before
  // someone listens.
  auto market_rx = runtime->market_events.subscribe();
  auto trading_rx = runtime->trading_events.subscribe();
  module_events::publish_event(state.trading_events, "order", {{"order_id", "230405000000001"}});
  module_events::publish_event(state.market_events, "spot_update", {{"NIFTY", 22000.5}});
  auto order = rt_.block_on(rt::timeout(2s, trading_rx.recv()));
  // Two results are nested: the outer one is empty when the two seconds run out, the inner one
  // when the channel gives an error. Both must hold before the event is read.
  ASSERT_TRUE(order && *order);
  EXPECT_EQ((**order)->at("event"), "order");
  EXPECT_EQ((**order)->at("data").at("order_id"), "230405000000001");
  auto spot = rt_.block_on(rt::timeout(2s, market_rx.recv()));
  ASSERT_TRUE(spot && *spot);
  EXPECT_EQ((**spot)->at("event"), "spot_update");
  // Asked after the spot event has arrived on the market stream, so the empty trading stream is
  // not merely a question put too early.
  EXPECT_EQ(trading_rx.try_recv().error().kind, rt::broadcast::RecvError::Kind::Empty);

  auto snapshot = rt_.block_on(runtime->snapshot_provider(Channel::Trading));
  ASSERT_EQ(snapshot.size(), 5u);
  EXPECT_EQ(snapshot.front().at("event"), "connection_status");
  EXPECT_EQ(snapshot.back().at("event"), "snapshot_watermark");

  // Stop as the front door does.
  EXPECT_FALSE(front_door.is_cancelled());
  // The runtime is moved away here and must not be used afterwards. The token was checked just
  // before, so its cancellation below comes from the stop.
  rt_.block_on(broker_core::runtime::stop_backend(std::move(*runtime)));
  EXPECT_TRUE(worker_ended_);
  EXPECT_TRUE(front_door.is_cancelled());
  auto stopped = logs.with_message("Zerodha backend stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].target, "zerodha_backend");
  EXPECT_EQ(stopped[0].field("operation"), "shutdown");
  EXPECT_EQ(stopped[0].field("success"), "true");
}

// A worker that never looks at the token cannot hold the quit: the stop ends at its deadline,
// names what it had to abort in one warning, and the front door's waits are released.
TEST_F(StartTest, AStopEndsAtItsDeadlineWhenAWorkerIgnoresCancellation) {
  (void)testing::global_logs_dir();
  testing::CaptureLogs logs;
  rt::CancellationToken front_door;
  BackendServices services;
  services.workers = [](app::ZerodhaState) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::hours(1));
  };
  app::ZerodhaSettings s = settings();
  // A short deadline keeps the test quick; the worker's one-hour sleep is far beyond it.
  s.stop_deadline = 300ms;
  auto runtime = start(std::move(s), std::move(services), front_door);
  ASSERT_TRUE(runtime) << runtime.error();
  // Copied before the runtime is moved into the stop, so the group can still be waited on at the
  // end.
  const auto group = runtime->tasks;

  const auto began = std::chrono::steady_clock::now();
  auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(*runtime)));
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the worker got its whole 300 ms before it was aborted.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);  // far below "never", with room for a loaded machine
  EXPECT_TRUE(front_door.is_cancelled());
  EXPECT_NE(std::find(report.aborted.begin(), report.aborted.end(), "stream workers"),
            report.aborted.end());
  auto warned = logs.with_message("Backend tasks did not stop in time");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("tasks")->find("stream workers"), std::string::npos);
  rt_.block_on(group.idle());  // the aborted tasks are gone
}

// Only a key together with a secret counts as configured. One without the other reports "false",
// yet the value given must still be in the log's list of secrets.
TEST_F(StartTest, CredentialsAreRegisteredAndReported) {
  (void)testing::global_logs_dir();
  struct Row {
    std::optional<std::string> key, secret;
    bool configured;
  };
  // The values differ from row to row because the log is shared by the whole process: a repeated
  // key could be found just because an earlier row had registered it.
  const Row rows[] = {{std::nullopt, std::nullopt, false},
                      {"kq7apikeyx", std::nullopt, false},
                      {std::nullopt, "sq7secretx", false},
                      {"kq8apikeyx", "sq8secretx", true}};
  for (const auto& r : rows) {
    // A fresh capture for each row, so the single start event counted below is this row's own.
    testing::CaptureLogs logs;
    auto runtime = start(settings(r.key, r.secret), {});
    ASSERT_TRUE(runtime) << runtime.error();
    auto starting = logs.with_message("Zerodha backend starting");
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0].field("credentials_configured"), r.configured ? "true" : "false");
    const auto secrets = logging::backend_log()->secrets();
    for (const auto& s : {r.key, r.secret}) {
      if (s) {
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), *s), secrets.end()) << *s;
      }
    }
    rt_.block_on(broker_core::runtime::stop_backend(std::move(*runtime)));
  }
}

// Each row breaks the start at one callback and expects exactly that row's text back. The services
// are the capturing ones, so a worker started in spite of the failure would leave its mark in
// state_.
TEST_F(StartTest, FailuresReturnTheirTextAndStartNothing) {
  (void)testing::global_logs_dir();
  struct Row {
    const char* name;
    BackendServices services;
    std::string error;
  };
  // Takes the capturing services and lets the row replace one callback. The lambda gets them by
  // reference, so its change is in the copy returned.
  auto with = [this](auto configure) {
    BackendServices s = capturing_services();
    configure(s);
    return s;
  };
  std::vector<Row> rows;
  rows.push_back({"LoaderError", with([](BackendServices& s) {
                    s.load_master = [](const std::filesystem::path&) {
                      return std::expected<std::vector<app::MasterInstrument>, ApiError>(
                          std::unexpected(ApiError::storage("Unable to open instrument master")));
                    };
                  }),
                  "Unable to open instrument master"});
  // A loader that throws gives a fixed text, and the exception's own "disk on fire" is not passed
  // on. A returned error, as in the row above, keeps its message.
  rows.push_back({"LoaderDied", with([](BackendServices& s) {
                    s.load_master = [](const std::filesystem::path&)
                        -> std::expected<std::vector<app::MasterInstrument>, ApiError> {
                      throw std::runtime_error("disk on fire");
                    };
                  }),
                  "Master loader failed"});
  rows.push_back({"SubscriptionError", with([](BackendServices& s) {
                    s.initial_subscriptions = [](const std::vector<app::MasterInstrument>&) {
                      return std::expected<app::SubscriptionSet, ApiError>(
                          std::unexpected(ApiError::input("Invalid subscription selection")));
                    };
                  }),
                  "Invalid subscription selection"});
  for (auto& r : rows) {
    auto runtime = start(settings(), std::move(r.services));
    ASSERT_FALSE(runtime) << r.name;
    EXPECT_EQ(runtime.error(), r.error) << r.name;
  }
  // Gives a wrongly started worker time to record its state before the check.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(mu_);
  EXPECT_FALSE(state_.has_value());  // no worker ever ran
}

TEST_F(StartTest, LoadedMasterAndSubscriptionsFormTheState) {
  (void)testing::global_logs_dir();
  BackendServices services = capturing_services();
  std::filesystem::path asked;
  app::MasterInstrument nifty{.instrument_token = 256265,
                              .tradingsymbol = "NIFTY 50",
                              .name = "NIFTY",
                              .segment = "INDICES",
                              .exchange = "NSE"};
  // Captures locals by reference, which holds because the back end is stopped before this test
  // returns.
  services.load_master = [&](const std::filesystem::path& p) {
    asked = p;
    return std::expected<std::vector<app::MasterInstrument>, ApiError>(
        std::vector<app::MasterInstrument>{nifty});
  };
  // Selects every row of the master, so the one instrument loaded above gives the set {256265}
  // checked below. This shows that the loader's result is what the selection receives.
  services.initial_subscriptions = [](const std::vector<app::MasterInstrument>& master) {
    app::SubscriptionSet set;
    for (const auto& row : master) set.desired_tokens.insert(row.instrument_token);
    return std::expected<app::SubscriptionSet, ApiError>(std::move(set));
  };
  auto runtime = start(settings(), std::move(services));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(asked, data_.path() / "zerodha" / "instruments.sqlite");
  auto state = captured_state();
  {
    std::shared_lock lk(state.instruments->mu);
    EXPECT_EQ(state.instruments->value, std::vector<app::MasterInstrument>{nifty});
  }
  EXPECT_EQ(state.instrument_cache->value.at(256265), nifty);
  EXPECT_EQ(state.subscriptions->value.desired_tokens, std::set<std::uint32_t>{256265});
  // Compared as text, so the order of the keys counts as well as their values: no load is running
  // and progress stands at 0.
  EXPECT_EQ(state.master_progress->value.dump(),
            R"({"message":"","percent":0,"running":false,"stage":"idle"})");
  rt_.block_on(broker_core::runtime::stop_backend(std::move(*runtime)));
}

// Polls `done` for up to two seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the final sleep, so a condition met during that sleep still counts.
  return done();
}

class SupervisorTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

// Releases one wait at a time: the back end's token, then the worker, then the recorder. After
// each of the first two the supervisor must still be running.
TEST_F(SupervisorTest, StopsOnlyAfterWorkerAndRecorderAndCancelsTheFrontDoorFirst) {
  testing::CaptureLogs logs;
  rt::CancellationToken backend, front_door, release_worker;
  std::atomic<bool> front_door_seen_by_worker{false};
  // The worker ends only when told to, and records whether the front door was cancelled by
  // the time the supervisor could be waiting for it.
  auto worker = rt::spawn(rt_.executor(), [&]() -> rt::Task<void> {
    co_await backend.cancelled();
    // If the supervisor waited for the worker before cancelling the front door, this would time
    // out after a second and leave the flag false.
    auto seen = co_await rt::timeout(1s, front_door.cancelled());
    front_door_seen_by_worker = seen.has_value();
    co_await release_worker.cancelled();
  });
  auto [recorder_tx, recorder_rx] = rt::watch::channel<bool>(false);
  auto supervisor = rt::spawn(
      rt_.executor(),
      supervise_backend_shutdown({backend, RateLimiter(front_door), worker, recorder_rx}));

  backend.cancel();
  EXPECT_TRUE(eventually([&] { return front_door.is_cancelled(); }));
  // Time for a supervisor that does not wait to finish, which the next check would catch.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(supervisor.is_finished());  // still waiting for the worker
  release_worker.cancel();
  EXPECT_TRUE(eventually([&] { return worker.is_finished(); }));
  EXPECT_TRUE(front_door_seen_by_worker);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(supervisor.is_finished());  // still waiting for the recorder
  EXPECT_TRUE(logs.with_message("Zerodha backend stopped").empty());
  recorder_tx.send(true);
  // The limit turns a supervisor that never ends into a failed test instead of a hang.
  ASSERT_TRUE(rt_.block_on(rt::timeout(2s, supervisor.join())));
  EXPECT_EQ(logs.with_message("Zerodha backend stopped").size(), 1u);
}

// Neither a worker that ended with an exception nor a recorder that can no longer signal may hold
// the stop, which must still log its one message.
TEST_F(SupervisorTest, FailedWorkerAndVanishedRecorderDoNotBlockTheStop) {
  testing::CaptureLogs logs;
  rt::CancellationToken backend;
  auto worker = rt::spawn(rt_.executor(), []() -> rt::Task<void> {
    throw std::runtime_error("worker failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call and not be the result of the task.
    co_return;
  });
  // Declared outside the block so that the receiver outlives the sender, which is destroyed at the
  // closing brace.
  std::optional<rt::watch::Receiver<bool>> recorder;
  {
    auto [tx, rx] = rt::watch::channel<bool>(false);
    recorder = rx;
  }  // the sender is gone without signalling
  auto supervisor = rt::spawn(
      rt_.executor(), supervise_backend_shutdown(
                          {backend, RateLimiter(rt::CancellationToken()), worker, recorder}));
  backend.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(2s, supervisor.join())));
  EXPECT_EQ(logs.with_message("Zerodha backend stopped").size(), 1u);
}

}  // namespace
}  // namespace zerodha_backend::lib
