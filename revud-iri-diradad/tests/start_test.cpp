// The real Kotak start in-process, with temporary data folders, an injected clock and the fake
// Kotak where a login or a feed is involved; and the service shutdown on its own.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/lib/shutdown.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>

#if !defined(__SANITIZE_ADDRESS__)
// Every block handed back through operator delete is searched for the texts a test arms, before
// it is freed, so a test can tell whether a secret left memory in the clear. Disarmed it costs one
// load per delete. (The sanitizer build keeps its own allocator hooks; the check is skipped there.)
namespace freed_scan {
constexpr std::size_t kMaxTexts = 16;
std::array<std::array<char, 64>, kMaxTexts> texts{};
std::array<std::size_t, kMaxTexts> lengths{};
std::array<std::atomic<int>, kMaxTexts> hits{};
std::atomic<std::size_t> armed_count{0};

void scan(void* p) noexcept {
  const std::size_t n = armed_count.load(std::memory_order_acquire);
  if (p == nullptr || n == 0) return;
  const std::size_t size = ::malloc_usable_size(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (::memmem(p, size, texts[i].data(), lengths[i]) != nullptr) hits[i].fetch_add(1);
  }
}
}  // namespace freed_scan

void operator delete(void* p) noexcept {
  freed_scan::scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  freed_scan::scan(p);
  std::free(p);
}
#endif

namespace {

using namespace kotak_test;
namespace storage = revud_iri_diradad::market::storage;
using nlohmann::json;
using KotakStartTest = KotakBackendTest;

// --- start

TEST_F(KotakStartTest, TheCredentialsAreRegisteredWithTheLogRedaction) {
  std::mutex mu;
  std::vector<std::string> registered;
  flog::set_secret_registrar([&](std::string_view s) {
    std::lock_guard lk(mu);
    registered.emplace_back(s);
  });
  kotak_.enqueue_login(testing::fakes::FakeReply::json(R"({"message":"refused"})", 401));
  auto& r = started(config());
  (void)r;
  flog::set_secret_registrar({});
  std::lock_guard lk(mu);
  for (const char* secret :
       {"ck-test-0001", "+919999900000", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "123456"}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), secret), registered.end()) << secret;
  }
  // The client code is the account's name on every page, not a secret.
  EXPECT_EQ(std::find(registered.begin(), registered.end(), "YX1AB"), registered.end());
}

TEST_F(KotakStartTest, ReturnsAtOnceAndAnswersHealthWithCorsWhileSignInIsRefused) {
  for (int i = 0; i < 3; ++i)
    kotak_.enqueue_login(testing::fakes::FakeReply::json(R"({"message":"refused"})", 401));
  const auto begun = std::chrono::steady_clock::now();
  auto& r = started(config());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);

  auto health = call(r, net::Request("GET", "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(foundation::json::parse(health.body).value(), (json{{"success", true}}));
  EXPECT_EQ(health.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(health.headers.get("Access-Control-Expose-Headers"), "*");

  for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1:3001"}) {
    net::Request preflight("OPTIONS", "/health");
    preflight.headers.add("Origin", origin);
    preflight.headers.add("Access-Control-Request-Method", "POST");
    preflight.headers.add("Access-Control-Request-Headers", "content-type,x-anything");
    auto res = call(r, std::move(preflight));
    EXPECT_EQ(res.status, 200) << origin;
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "*");
    EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res.headers.contains("Access-Control-Max-Age"));
    EXPECT_EQ(res.headers.get_all("Vary"),
              (std::vector<std::string_view>{
                  "origin, access-control-request-method, access-control-request-headers"}));
  }
  // Nothing signs in yet: the fake login was never asked.
  EXPECT_TRUE(kotak_.rest_calls("/login/1.0/tradeApiLogin").empty());
}

TEST_F(KotakStartTest, StartFailuresCarryTheirMessageAlone) {
  std::ofstream(dir_ / "file") << "x";
  auto c = config();
  c.data_dir = dir_ / "file" / "kotak";
  auto r = start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to create data directory");

  c.data_dir = dir_ / "kotak";
  fs::create_directories(c.data_dir / "ticks.db");  // a folder where the file should be
  r = start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to open tick storage");
  ASSERT_TRUE(r.error().cause);
  // Nothing was left running: the limiter's token is untouched and the folder only has the
  // two entries made here.
  EXPECT_FALSE(limiter_.shutdown_token().is_cancelled());
}

TEST_F(KotakStartTest, InterestRateAboveOneIsAPercentage) {
  for (auto [given, stored] : {std::pair{6.0, 0.06}, {0.06, 0.06}, {1.0, 1.0}}) {
    auto c = config();
    c.risk_free_rate_pct = given;
    c.data_dir = dir_ / ("rate-" + std::to_string(given));
    auto& r = started(c);
    EXPECT_DOUBLE_EQ(r.state->market->risk_free_rate(), stored) << given;
  }
}

TEST_F(KotakStartTest, RegistryRestoredOnlyWhenUnderSevenDaysOld) {
  const auto stored_at = at("2026-03-01T09:15:00+00:00");
  struct Case {
    std::int64_t age_seconds;
    bool restored;
    std::int64_t age_days;
  } cases[] = {{691'199, true, 7}, {691'200, false, 8}, {-3'600, true, 0}};
  int n = 0;
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.data_dir = dir_ / ("registry-" + std::to_string(n++));
    fs::create_directories(cfg.data_dir);
    {
      auto store = rt_.block_on(storage::kotak_open_tick_store(cfg.data_dir / "ticks.db"));
      ASSERT_TRUE(store);
      std::vector<storage::KotakInstrument> rows(2);
      rows[0].instrument_token = "11536";
      rows[0].exchange_segment = "nse_cm";
      rows[0].trading_symbol = "TCS-EQ";
      rows[1].instrument_token = "35001";
      rows[1].exchange_segment = "nse_fo";
      rows[1].trading_symbol = "NIFTY26MAR24000CE";
      ASSERT_TRUE(rt_.block_on(storage::kotak_store_instruments(
          *store, "instruments", rows, std::make_shared<rt::ManualClock>(stored_at))));
    }
    clock_->set(stored_at + std::chrono::seconds(c.age_seconds));
    logs_->clear();
    auto& r = started(cfg);
    auto registry = r.state->market->kotak_registry_snapshot();
    if (c.restored) {
      ASSERT_TRUE(registry) << c.age_seconds;
      EXPECT_EQ(registry->size(), 2u);
      auto e = logged("restored instrument registry from database");
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].field("count"), "2");
      EXPECT_EQ(e[0].field("age_days"), std::to_string(c.age_days));
    } else {
      EXPECT_FALSE(registry) << c.age_seconds;
      auto e =
          logged("instrument registry in database is older than 7 days; will refresh after login");
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].level, flog::Level::Info);
      EXPECT_EQ(e[0].field("age_days"), "8");
    }
  }

  logs_->clear();
  auto cfg = config();
  cfg.data_dir = dir_ / "empty";
  auto& r = started(cfg);
  EXPECT_FALSE(r.state->market->kotak_registry_snapshot());
  EXPECT_EQ(logged("no instrument registry found in database; will download after login").size(),
            1u);
}

// --- snapshot

TEST_F(KotakStartTest, TheMarketSnapshotEndsWithTheSelectedChain) {
  auto& r = started(config());
  r.state->market->kotak_install_registry(revud_iri_diradad::market::registry::kotak_build_registry(
      chain_fixture::chain_rows({22500})));
  r.state->market->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  auto market = rt_.block_on(r.snapshot_provider(0));
  ASSERT_EQ(market.size(), 2u);
  EXPECT_EQ(market[0]["event"], "connection_status");
  EXPECT_EQ(market[1]["event"], "option_chain_snapshot");
  EXPECT_EQ(market[1]["data"]["index"], "NIFTY");
  EXPECT_EQ(market[1]["data"]["rows"].size(), 1u);
  EXPECT_EQ(rt_.block_on(r.snapshot_provider(1)).size(), 1u);  // trading: no chain
}

TEST_F(KotakStartTest, SnapshotIsTheFeedsConnectionStatusAndNeverWaits) {
  auto& r = started(config());
  auto market = rt_.block_on(r.snapshot_provider(0));
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0]["event"], "connection_status");
  EXPECT_EQ(market[0]["data"], (json{{"connected", false}, {"status", "Disconnected"}}));
  auto trading = rt_.block_on(r.snapshot_provider(1));
  ASSERT_EQ(trading.size(), 1u);
  EXPECT_EQ(trading[0]["event"], "connection_status");
  EXPECT_EQ(trading[0]["data"], (json{{"connected", false}, {"status", "Disconnected"}}));

  // Flags set: connected; a client whose mutex is held counts as disconnected.
  r.state->market_feed->value.connected->store(true);
  r.state->order_feed->value.connected->store(true);
  EXPECT_EQ(rt_.block_on(r.snapshot_provider(0))[0]["data"],
            (json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(rt_.block_on(r.snapshot_provider(7))[0]["data"]["connected"], true);
  {
    auto held = r.state->market_feed->mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(rt_.block_on(r.snapshot_provider(0))[0]["data"],
              (json{{"connected", false}, {"status", "Disconnected"}}));
    EXPECT_TRUE(kotak_order_feed_connected(*r.state));
    auto held_orders = r.state->order_feed->mutex.try_lock();
    EXPECT_FALSE(kotak_order_feed_connected(*r.state));
  }
  EXPECT_TRUE(kotak_market_feed_connected(*r.state));
  r.state->market_feed->value.connected->store(false);
  r.state->order_feed->value.connected->store(false);
}

// --- shutdown through the start

TEST_F(KotakStartTest, ShutdownStopsEverythingOnceInOrder) {
  FakeSfeed feed("sid-1", "YX1AB");
  auto r = start(config());
  ASSERT_TRUE(r);
  connect_market_feed(*r, feed);
  auto state = r->state;
  ASSERT_TRUE(state->market_feed->value.worker);

  // An order waiting for a rate slot when the stop comes.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rt_.block_on(broker_core::limiter::acquire_rate_slot(state->order_limiter)));
  }
  auto order = rt::spawn(rt_.executor(),
                         revud_iri_diradad::kotak::kotak_post_order_form(
                             state->order_submitter.rest, "/quick/order/rule/ms/place",
                             nlohmann::ordered_json{{"qt", "1"}}, state->order_submitter.limiter));
  std::this_thread::sleep_for(50ms);

  auto token = r->token;
  auto group = r->tasks;
  token.cancel();
  token.cancel();  // a second cancellation changes nothing
  ASSERT_TRUE(rt_.block_on(rt::timeout(3s, group.idle())));

  auto refused = rt_.block_on(rt::timeout(2s, order.join()));
  ASSERT_TRUE(refused && *refused);
  ASSERT_FALSE(**refused);
  EXPECT_EQ((*refused)->error().text(),
            "The active broker is stopping. The queued order was not sent.");
  EXPECT_TRUE(limiter_.shutdown_token().is_cancelled());

  const auto& sfeed = state->market_feed->value;
  EXPECT_FALSE(sfeed.worker);
  EXPECT_FALSE(sfeed.connected->load());
  EXPECT_TRUE(sfeed.command_receiver && sfeed.messages && sfeed.message_sender);
  const auto& orders = state->order_feed->value;
  EXPECT_FALSE(orders.worker);
  EXPECT_TRUE(orders.messages && orders.message_sender);

  std::vector<std::string> order_of;
  for (auto& e : logs_->events()) {
    if (e.target != "revud_iri_diradad") continue;
    if (e.message == "shutdown signal received, stopping background tasks" ||
        e.message == "shutdown complete")
      order_of.push_back(e.message);
  }
  EXPECT_EQ(order_of,
            (std::vector<std::string>{"shutdown signal received, stopping background tasks",
                                      "shutdown complete"}));
}

// A task of the back end that never looks at the token cannot hold the quit: the stop waits for
// the others, ends at its deadline, names the task in one warning and aborts it.
TEST_F(KotakStartTest, AStopEndsAtItsDeadlineWhenATaskIgnoresCancellation) {
  auto r = start(config());
  ASSERT_TRUE(r);
  auto stop_clock = std::make_shared<rt::ManualMonotonicClock>();
  r->stop_clock = stop_clock;
  r->stop_deadline = 2s;
  auto stubborn = r->tasks.spawn(rt_.executor(), "stubborn job", []() -> rt::Task<void> {
    co_await rt::sleep(std::chrono::hours(1));
  });
  ASSERT_TRUE(stubborn);
  auto group = r->tasks;

  auto stop = rt::spawn(rt_.executor(), broker_core::runtime::stop_backend(std::move(*r)));
  ASSERT_TRUE(stop_clock->wait_for_sleepers(1, 10s));
  // Every other task ends on the token; the deadline has not come.
  ASSERT_TRUE(
      eventually([&] { return group.running() == std::vector<std::string>{"stubborn job"}; }));
  EXPECT_FALSE(stop.is_finished());
  stop_clock->advance(2s);
  auto report = rt_.block_on(rt::timeout(10s, stop.join()));
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->aborted, std::vector<std::string>{"stubborn job"});
  EXPECT_TRUE(rt_.block_on(stubborn->join()).error().cancelled());
  auto warned = logged("Backend tasks did not stop in time");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, flog::Level::Warn);
  EXPECT_EQ(warned[0].field("tasks"), "stubborn job");
  EXPECT_EQ(logged("shutdown complete").size(), 1u);  // the back end's own stop ran to its end
}

TEST_F(KotakStartTest, ShutdownDuringAMarketFeedReconnectEndsPromptly) {
  FakeSfeed feed("sid-1", "YX1AB");
  auto& r = started(config());
  ASSERT_EQ(r.state->market_feed->value.reconnect.delay, 5s);
  connect_market_feed(r, feed);
  feed.drop();
  ASSERT_TRUE(eventually([&] { return !r.state->market_feed->value.connected->load(); }));
  const auto begun = std::chrono::steady_clock::now();
  r.token.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(5s, r.tasks.idle())));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(r.state->market_feed->value.worker);
}

TEST_F(KotakStartTest, MarketFeedGivingUpTellsTheMarketStream) {
  FakeSfeed feed("sid-1", "YX1AB");
  auto& r = started(config());
  r.state->market_feed->value.reconnect = {1, 20ms, 20ms};
  auto stream = r.market_events.subscribe();
  connect_market_feed(r, feed);
  // The connect's own announcement first.
  for (const char* event : {"connection_status", "resync_required"}) {
    auto announced = rt_.block_on(rt::timeout(5s, stream.recv()));
    ASSERT_TRUE(announced && *announced);
    EXPECT_EQ((***announced)["event"], event);
  }
  feed.refuse_upgrade(503);
  feed.drop();
  auto got = rt_.block_on(rt::timeout(5s, stream.recv()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((***got)["event"], "connection_status");
  EXPECT_EQ((***got)["data"], (json{{"connected", false}, {"status", "Disconnected"}}));
  EXPECT_EQ((***got)["ts"], "2026-03-05T04:00:00+00:00");  // the injected clock
}

// --- the shutdown task on its own

struct Parts {
  KotakShutdownParts parts;
  rt::CancellationToken scheduler;
};

Parts shutdown_parts(rt::CancellationToken token, broker_core::limiter::RateLimiter limiter) {
  auto session = revud_iri_diradad::new_kotak_session_cell();
  auto sfeed = std::make_shared<foundation::runtime::AsyncLocked<SFeedClient>>(
      revud_iri_diradad::market::feed::client::new_kotak_feed_queues(session));
  auto orders = std::make_shared<foundation::runtime::AsyncLocked<OrderFeedClient>>(
      revud_iri_diradad::trading::feed::client::new_kotak_order_feed_client(session));
  rt::CancellationToken scheduler;
  SchedulerContext context;
  context.token = scheduler;
  return Parts{KotakShutdownParts{token, std::move(limiter), std::nullopt, std::move(context),
                                  sfeed, orders, std::nullopt, std::nullopt},
               scheduler};
}

rt::Task<void> forever() {
  co_await rt::sleep(std::chrono::hours(1));
}
rt::Task<void> at_once() {
  co_return;
}

TEST_F(KotakStartTest, ShutdownAbortsRunningTasksAndPassesEndedOnes) {
  rt::CancellationToken token;
  auto p = shutdown_parts(token, limiter_);
  p.parts.startup_task = rt::spawn(rt_.executor(), forever());
  p.parts.sfeed_consumer = rt::spawn(rt_.executor(), forever());
  p.parts.order_feed_consumer = rt::spawn(rt_.executor(), at_once());
  // A feed worker that already ended with its command queue closed, and an order-feed reader
  // that already ended.
  p.parts.market_feed->value.worker = rt::spawn(rt_.executor(), at_once());
  p.parts.market_feed->value.command_receiver.reset();
  p.parts.order_feed->value.worker = rt::spawn(rt_.executor(), at_once());
  auto startup = *p.parts.startup_task;
  auto consumer = *p.parts.sfeed_consumer;
  auto sfeed = p.parts.market_feed;
  auto orders = p.parts.order_feed;
  std::this_thread::sleep_for(20ms);

  auto task = rt::spawn(rt_.executor(), kotak_stop_tasks(std::move(p.parts)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());  // waits for the token
  EXPECT_FALSE(p.scheduler.is_cancelled());

  const auto begun = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(2s, task.join())));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_TRUE(p.scheduler.is_cancelled());
  EXPECT_TRUE(limiter_.shutdown_token().is_cancelled());
  EXPECT_TRUE(startup.is_finished());
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_FALSE(sfeed->value.worker);
  EXPECT_TRUE(sfeed->value.command_receiver && sfeed->value.messages &&
              sfeed->value.message_sender);
  EXPECT_FALSE(orders->value.worker);
  EXPECT_TRUE(orders->value.messages && orders->value.message_sender);
  EXPECT_EQ(logged("shutdown complete").size(), 1u);
}

// --- credentials in memory

#if !defined(__SANITIZE_ADDRESS__)
// Arms the freed-block search for `texts` (at most 16, each under 64 bytes) until it goes.
struct FreedTextSearch {
  explicit FreedTextSearch(std::span<const std::string_view> texts) {
    std::size_t i = 0;
    for (auto t : texts) {
      std::memcpy(freed_scan::texts[i].data(), t.data(), t.size());
      freed_scan::lengths[i] = t.size();
      freed_scan::hits[i].store(0);
      ++i;
    }
    freed_scan::armed_count.store(i, std::memory_order_release);
  }
  ~FreedTextSearch() { freed_scan::armed_count.store(0, std::memory_order_release); }
  [[nodiscard]] int hits(std::size_t i) const { return freed_scan::hits[i].load(); }
};
#endif

TEST_F(KotakStartTest, TheCredentialsAndSessionTokensAreWipedWhenTheBackEndStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "searches freed memory through operator delete, which the sanitizer owns";
#else
  // Short ones live inside the records' own storage, long ones in blocks of their own.
  constexpr std::array<std::string_view, 9> kSecrets = {
      "ck-wipe-check-7Qp2-consumer-key-0042",  // consumer key
      "+91-wipe-7Qp2",                         // mobile number
      "UC7Qp2WIPE",                            // client code
      "KRSXG5CT-not-base32-0189-wipe-check",   // TOTP secret
      "mpin-7Qp2-w",                           // MPIN
      "sess-token-7Qp2-wipe-check-000000001",  // session token
      "sid-7Qp2-w",                            // session id
      "rid-7Qp2-wipe-check-long-enough-0001",  // reconnect id
      "tk-7Qp2-w",                             // a short token
  };
  auto c = revud_iri_diradad::desktop_kotak_config(
      std::string(kSecrets[0]), std::string(kSecrets[1]), std::string(kSecrets[2]),
      std::string(kSecrets[3]), std::string(kSecrets[4]), dir_, 54321);
  c.login_base_url = kotak_.base_url();
  c.base_url_override = kotak_.base_url();

  // The start signs in at once; a TOTP secret that is not Base32 ends the attempt before any
  // request is built (a request's body and headers are the HTTP client's, freed as it sends
  // them). What is checked is what the back end holds until it stops.
  revud_iri_diradad::lib::SharedKotakAppState::weak_type state;
  {
    auto r = start(std::move(c));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(eventually([&] { return !logged("Kotak authentication failed").empty(); }));
    ASSERT_TRUE(kotak_.rest_calls("/login/1.0/tradeApiLogin").empty());
    state = r->state;

    FreedTextSearch search(kSecrets);
    {
      // The search finds a secret freed in the clear: a plain copy made and dropped here.
      std::string plain(kSecrets[0]);
      ASSERT_EQ(plain.size(), kSecrets[0].size());
    }
    ASSERT_GE(search.hits(0), 1);
    freed_scan::hits[0].store(0);

    {
      KotakSession s;
      s.consumer_key = std::string(kSecrets[0]);
      s.token = std::string(kSecrets[5]);
      s.sid = std::string(kSecrets[6]);
      s.rid = std::string(kSecrets[7]);
      s.login_token = std::string(kSecrets[8]);
      s.ucc = std::string(kSecrets[2]);
      s.base_url = kotak_.base_url();
      rt_.block_on(r->state->session->store(std::move(s)));
    }
    // A second session replaces the first: the first one's tokens go with it.
    {
      KotakSession s;
      s.token = "another-token-that-is-not-armed";
      rt_.block_on(r->state->session->store(std::move(s)));
    }
    stop(std::move(*r));
    r = StartResult(std::unexpected(KotakStartError{}));
    // Only a record that was really freed proves anything.
    ASSERT_TRUE(eventually([&] { return state.expired(); }));
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
      EXPECT_EQ(search.hits(i), 0) << kSecrets[i] << " was freed without being wiped";
    }
  }
#endif
}

}  // namespace
