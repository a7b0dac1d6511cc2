// The post-login start against the whole fake Kotak (login, REST, scrip master, SFeed, order feed)
// over real sockets: sign-in with its retries, then every service in order, each failure logged and
// passed over.
#include "backend_rig.h"
#include "chain_fixture.h"

#include "revud-iri-diradad/src/error/error.h"
#include "testing/fakes/kotak/fake_order_feed.h"
#include "testing/fakes/kotak/fake_scrip_master.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <mutex>

namespace kotak_test {
namespace {

using testing::fakes::FakeReply;
using testing::fakes::kotak::FakeKotakOptions;
using testing::fakes::kotak::FakeScripMaster;
namespace frames = testing::fakes::kotak::sfeed;
using json = nlohmann::json;

constexpr std::string_view kLoginPath = "/login/1.0/tradeApiLogin";
constexpr std::string_view kFailed = "Kotak authentication failed";
constexpr std::string_view kCompleted =
    "Kotak authentication completed; starting background services";

// The clock is shared, not copied, so moving the test's clock also moves the time at which the
// fake checks sign-in codes.
FakeKotakOptions at_clock(std::shared_ptr<rt::ManualClock> clock) {
  FakeKotakOptions o;
  o.clock = std::move(clock);
  return o;
}

// Puts one fake Kotak behind the backend rig and records what the start-up reports. Tests shape
// the fake or the config first, then call run, and afterwards observe progress through logs, login
// counts, reports and the startup stage, since the start-up works in the background.
class PostLoginTest : public KotakBackendTest {
 protected:
  // clock_ comes from the base class, so it already exists when live_ is built from it.
  PostLoginTest() : live_(at_clock(clock_)) {
    live_.use_published_samples();
    // After the samples, whose file list names Kotak's own host.
    files_ = std::make_unique<FakeScripMaster>(live_);
    files_->use_published_files();
  }

  // The fake checks codes at the test's clock, so this sign-in succeeds.
  KotakConfig live_config() {
    // The credentials are the fake's own account, so a test that wants a refusal changes one of
    // them, such as the mpin.
    const auto& a = live_.account();
    auto c = revud_iri_diradad::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc,
                                                     a.totp_secret, a.mpin, dir_, 54321);
    // Login and REST calls both go to the one fake server. The order feed override is cleared so
    // that the config does not force another address on the order feed.
    c.login_base_url = live_.base_url();
    c.base_url_override = live_.base_url();
    c.order_feed.url_override.reset();
    return c;
  }

  // Starts the backend with a callback that notes the outcome of each sign-in attempt. The
  // callback may run on another thread than the test, hence the lock, and it uses this fixture,
  // which must outlive the runtime.
  KotakBrokerRuntime& run(KotakConfig c) {
    return started(std::move(c), [this](bool ok) {
      std::lock_guard lk(reports_mu_);
      reports_.push_back(ok);
    });
  }

  // Returns a copy made under the lock, so the caller can compare it while attempts go on.
  std::vector<bool> reports() const {
    std::lock_guard lk(reports_mu_);
    return reports_;
  }
  // Counts requests that reached the login path, whatever the answer was, so refused attempts
  // count too.
  std::size_t logins() {
    std::size_t n = 0;
    for (const auto& r : live_.server().requests()) n += r.path() == kLoginPath;
    return n;
  }
  // The messages logged by the start-up and the services it calls, in order, among `of`.
  std::vector<std::string> sequence(const std::vector<std::string_view>& of) const {
    // The outer loop runs over the events, so the result follows the log and not the order of
    // `of`. A message logged twice appears twice, which lets an exact comparison catch repeats.
    std::vector<std::string> out;
    for (const auto& e : logs_->events()) {
      for (auto m : of) {
        if (e.message == m) out.push_back(e.message);
      }
    }
    return out;
  }
  std::optional<std::string> error_of(std::string_view message) const {
    // Looks at the first event with this message. An empty result also covers the case where the
    // message was never logged, so a comparison with a text fails cleanly.
    auto events = logged(message);
    if (events.empty()) return std::nullopt;
    return events.front().field("error");
  }
  net::Response refresh(KotakBrokerRuntime& r) {
    // Goes through the backend's own HTTP route, as a client asking for a new sign-in would.
    return call(r, net::Request("POST", "/api/market/auth/refresh"));
  }
  std::string session_token(KotakBrokerRuntime& r) {
    return rt_.block_on(r.state->session->snapshot()).token;
  }

  // The declaration order matters: files_ is built on live_, so it is declared later and destroyed
  // earlier. The mutex is mutable because the const reports() has to lock it.
  FakeKotak live_;
  std::unique_ptr<FakeScripMaster> files_;
  mutable std::mutex reports_mu_;
  std::vector<bool> reports_;
};

// A refused sign-in is not repeated by itself. Each refresh buys exactly one more attempt, and
// without a success the services are never started.
TEST_F(PostLoginTest, WrongCredentialsWaitForOneRetryEach) {
  auto c = live_config();
  c.mpin = "000000";
  auto& r = run(c);
  ASSERT_TRUE(eventually([&] { return logged(kFailed).size() == 1; }));
  // The pause gives an unwanted automatic retry time to show up; without it the count of one could
  // be read too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(reports(), std::vector<bool>{false});
  // The stage leaves idle only after a sign-in, so a refused one must not touch it.
  EXPECT_EQ(r.state->market->startup_stage(), "idle");
  // The failure's text is not logged: it may quote the peer.
  EXPECT_EQ(logged(kFailed).front().fields.size(), 0u);

  auto retried = refresh(r);
  EXPECT_EQ(retried.status, 200);
  // The reply only says that a retry was raised. Its success flag does not tell how the sign-in
  // went: this attempt fails again.
  EXPECT_EQ(retried.body, R"({"retrying":true,"success":true})");
  ASSERT_TRUE(eventually([&] { return logged(kFailed).size() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(reports(), (std::vector<bool>{false, false}));
  EXPECT_EQ(r.state->market->startup_stage(), "idle");
  EXPECT_TRUE(logged(kCompleted).empty());
}

// A refresh that arrives while an attempt is in flight must be remembered, or the start-up would
// wait for another one after the failure. The 600 ms delay opens the window in which the refresh
// is sent.
TEST_F(PostLoginTest, ARetryRaisedDuringAnAttemptStartsTheNextAtOnce) {
  auto slow = FakeReply::json(R"({"message":"refused"})", 401);
  slow.delay = 600ms;
  live_.enqueue_login(slow);
  auto& r = run(live_config());
  // The request is counted as soon as it arrives, before the delayed answer, so from here the
  // first attempt is known to be waiting.
  ASSERT_TRUE(eventually([&] { return logins() == 1; }));
  // Raised while the first attempt waits for its reply.
  EXPECT_EQ(refresh(r).status, 200);
  EXPECT_TRUE(logged(kFailed).empty());

  // No second refresh is sent, so reaching done proves that the early one was kept. Only one
  // refusal was queued; the next login gets the fake's normal answer.
  ASSERT_TRUE(eventually([&] { return r.state->market->startup_stage() == "done"; }, 10s));
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(logged(kFailed).size(), 1u);
  EXPECT_EQ(reports(), (std::vector<bool>{false, true}));
}

// Follows one clean start from end to end: sign-in, registry, scheduler, positions, market feed,
// spot indices, option chain and order feed, checked from the logs, from the state and from what
// the fake received.
TEST_F(PostLoginTest, ASignInBringsEveryServiceUpInOrder) {
  auto& r = run(live_config());
  // This is the last message of the expected sequence, so once it is there the earlier ones can be
  // checked without further waiting.
  ASSERT_TRUE(
      eventually([&] { return !logged("Connecting to order/position feed").empty(); }, 10s));
  // The message above is logged when connecting begins; the acknowledgement shows that the
  // connection was really made.
  ASSERT_TRUE(live_.order_feed().wait_for_acknowledged(1, 5s));
  EXPECT_EQ(reports(), std::vector<bool>{true});
  EXPECT_EQ(r.state->market->startup_stage(), "done");
  EXPECT_EQ(session_token(r), live_.session_token());
  {
    // The guard stays alive to the end of the block, so the value is read while the lock is held.
    auto account = rt_.block_on(r.state->trading->account_id.lock.read());
    EXPECT_EQ(r.state->trading->account_id.value, "YX1AB");
  }
  auto done = logged(kCompleted);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("ucc"), "YX1AB");
  EXPECT_EQ(done[0].field("base_url"), live_.base_url());
  // Only the presence of the field is checked, not its value.
  EXPECT_TRUE(done[0].field("data_center"));

  EXPECT_EQ(
      sequence({kCompleted, "Ensuring instrument registry is ready",
                "Starting background scheduler", "Seeding position context from Kotak",
                "Connecting to market feed", "Subscribing to spot indices",
                "subscribed to spot indices", "Selecting default option chain",
                "Connecting to order/position feed"}),
      (std::vector<std::string>{
          std::string(kCompleted), "Ensuring instrument registry is ready",
          "Starting background scheduler", "Seeding position context from Kotak",
          "Connecting to market feed", "Subscribing to spot indices", "subscribed to spot indices",
          "Selecting default option chain", "Connecting to order/position feed"}));
  EXPECT_EQ(logged("subscribed to spot indices").front().target,
            "revud_iri_diradad::market::subscription");
  EXPECT_EQ(logged("subscribed to spot indices").front().field("count"), "8");
  EXPECT_TRUE(r.state->market->kotak_registry_snapshot());
  EXPECT_FALSE(live_.rest_calls("/quick/user/positions").empty());

  // The feed saw one authenticated session, the exchange-status request and the eight indices.
  EXPECT_EQ(live_.sfeed().authenticated_sessions(), 1u);
  // Wait for the third message before copying the texts, or the copy might miss a request still on
  // its way.
  ASSERT_TRUE(live_.sfeed().wait_for_texts(3, 5s));
  const auto texts = live_.sfeed().texts();
  // The messages may come in any order, so the flags gather over all of them. Both index names
  // must stand in the same message, which shows that the indices are asked for in one request.
  bool exchange = false, indices = false;
  for (const auto& t : texts) {
    exchange = exchange || t.find("subscribeExchange") != std::string::npos;
    indices = indices ||
              (t.find("Nifty 50") != std::string::npos && t.find("BANKEX") != std::string::npos);
  }
  EXPECT_TRUE(exchange);
  EXPECT_TRUE(indices);
  // Failures are logged and passed over, so a broken step would not stop the start; the logs have
  // to be checked for each of them.
  for (std::string_view m :
       {"failed to ensure instrument registry", "failed to seed position context",
        "SFeed connection failed", "spot subscription failed", "order feed connection failed"}) {
    EXPECT_TRUE(logged(m).empty()) << m << ": " << error_of(m).value_or("");
  }
}

// The registry step fails on its own: the scheduler, the position request, the market feed and the
// order feed must still come up after it.
TEST_F(PostLoginTest, ARegistryFailureStillStartsTheOtherServices) {
  // The answer is valid JSON without the expected array. The delay holds the registry step open
  // long enough for the "running" stage to be seen.
  auto junk = FakeReply::json(R"({"nothing":[]})");
  junk.delay = 500ms;
  files_->enqueue_list(junk);
  auto& r = run(live_config());
  ASSERT_TRUE(
      eventually([&] { return !logged("Ensuring instrument registry is ready").empty(); }, 5s));
  EXPECT_EQ(r.state->market->startup_stage(), "running");
  // The stage turns before the failure is logged: wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        return r.state->market->startup_stage() == "error" &&
               !logged("failed to ensure instrument registry").empty();
      },
      5s));
  EXPECT_EQ(error_of("failed to ensure instrument registry"),
            "kotak api error: scrip-master file-paths response missing 'filesPaths' array");
  ASSERT_TRUE(live_.order_feed().wait_for_acknowledged(1, 10s));
  EXPECT_FALSE(logged("Starting background scheduler").empty());
  EXPECT_FALSE(live_.rest_calls("/quick/user/positions").empty());
  EXPECT_EQ(live_.sfeed().authenticated_sessions(), 1u);
  // The stage reports the registry alone.
  EXPECT_EQ(r.state->market->startup_stage(), "error");
}

TEST_F(PostLoginTest, WithoutAnSfeedUrlTheFeedStepsFailAndTheOrderFeedIsStillTried) {
  // The feed address has two sources, the sign-in answer and the configured default. Both are
  // emptied here, since either one would let the feed connect.
  live_.validate_edit([](json& data) { data.erase("feedUrl"); });
  auto c = live_config();
  c.default_sfeed_url = "";
  auto& r = run(c);
  ASSERT_TRUE(live_.order_feed().wait_for_acknowledged(1, 10s));
  // The three feed steps are each tried and logged in turn even though the first has already
  // failed, and the order feed comes after them.
  EXPECT_EQ(
      sequence({"SFeed connection failed", "spot subscription failed",
                "default option-chain selection deferred", "Connecting to order/position feed"}),
      (std::vector<std::string>{"SFeed connection failed", "spot subscription failed",
                                "default option-chain selection deferred",
                                "Connecting to order/position feed"}));
  EXPECT_EQ(error_of("SFeed connection failed"), "feed error: no SFeed URL configured");
  EXPECT_EQ(error_of("spot subscription failed"), "feed error: Kotak market feed is disconnected");
  // A failed connection is an error, while a postponed chain selection is only a warning because
  // it can still happen later.
  EXPECT_EQ(logged("SFeed connection failed").front().level, flog::Level::Error);
  EXPECT_EQ(logged("default option-chain selection deferred").front().level, flog::Level::Warn);
  EXPECT_EQ(live_.sfeed().sessions(), 0u);
  EXPECT_EQ(r.state->market->startup_stage(), "done");
}

TEST_F(PostLoginTest, ARunningSfeedClientIsNotConnectedAgainAndStillAsksForExchangeStatus) {
  // The refused first login parks the start-up until the refresh, which leaves time to connect a
  // feed client by hand.
  live_.enqueue_login(FakeReply::json(R"({"message":"refused"})", 401));
  auto& r = run(live_config());
  ASSERT_TRUE(eventually([&] { return logged(kFailed).size() == 1; }));
  FakeSfeed earlier("sid-1", "YX1AB");
  connect_market_feed(r, earlier);
  ASSERT_TRUE(earlier.wait_for_authenticated(1, 5s));

  EXPECT_EQ(refresh(r).status, 200);
  ASSERT_TRUE(live_.order_feed().wait_for_acknowledged(1, 10s));
  EXPECT_TRUE(logged("SFeed connection failed").empty());
  // One session on the earlier feed and none on the fake's own shows that the running client was
  // kept and neither replaced nor reconnected.
  EXPECT_EQ(earlier.sessions(), 1u);
  EXPECT_EQ(live_.sfeed().sessions(), 0u);
  // Skipping the connect must not skip the exchange-status request, which has to arrive on the
  // existing connection.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : earlier.texts())
      if (t.find("subscribeExchange") != std::string::npos) return true;
    return false;
  }));
}

// The default chain needs a NIFTY price. The start-up defers the selection when there is none, and
// the first index frame then triggers it without a new sign-in.
TEST_F(PostLoginTest, TheDefaultChainWaitsForTheFirstNiftyFrame) {
  live_.enqueue_login(FakeReply::json(R"({"message":"refused"})", 401));
  auto& r = run(live_config());
  ASSERT_TRUE(eventually([&] { return logged(kFailed).size() == 1; }));
  // A fresh registry: the sign-in keeps it.
  r.state->market->kotak_install_registry(revud_iri_diradad::market::registry::kotak_build_registry(
      chain_fixture::chain_rows({22400, 22450, 22500}, "26MAR2026")));
  // Subscribed before the sign-in, so the stream would show a snapshot sent too early.
  auto stream = r.state->market_events.subscribe();

  EXPECT_EQ(refresh(r).status, 200);
  ASSERT_TRUE(live_.order_feed().wait_for_acknowledged(1, 10s));
  EXPECT_EQ(error_of("default option-chain selection deferred"),
            "feed error: waiting for NIFTY spot price");
  EXPECT_FALSE(r.state->market->kotak_chain_selection());
  while (auto e = stream.try_recv()) EXPECT_NE((*e)->event, "option_chain_snapshot");
  // Taken before the frame is pushed, so that waiting for one more text means a request caused by
  // the frame.
  const std::size_t before = live_.sfeed().texts().size();

  frames::RawIndex nifty;
  nifty.token = 26000;
  nifty.name = "Nifty 50";
  nifty.ltp = 2245050;
  nifty.close = 2240000;
  ASSERT_EQ(live_.sfeed().push_binary(frames::index_frame(nifty)), 1u);
  std::optional<json> snapshot;
  // Other events may come before the snapshot, so up to 20 are read, each within five seconds. The
  // outer check covers the timeout and the inner one the stream itself.
  for (int i = 0; i < 20 && !snapshot; ++i) {
    auto e = rt_.block_on(rt::timeout(5s, stream.recv()));
    ASSERT_TRUE(e && *e);
    if ((**e)->event == "option_chain_snapshot") snapshot = (**e)->data;
  }
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["index"], "NIFTY");
  ASSERT_TRUE(r.state->market->kotak_chain_selection());
  EXPECT_EQ(r.state->market->kotak_chain_selection()->expiry, "26MAR2026");
  // The chain's contracts were asked for on the feed.
  ASSERT_TRUE(live_.sfeed().wait_for_texts(before + 1, 5s));
  bool chain = false;
  for (const auto& t : live_.sfeed().texts())
    chain = chain || t.find("224501") != std::string::npos;
  EXPECT_TRUE(chain);
}

TEST_F(PostLoginTest, AFailedOrderFeedConnectIsLoggedAndTheStartEnds) {
  // Refusing the websocket upgrade makes the connect fail after everything before it has worked.
  live_.order_feed().refuse_upgrade(403);
  auto& r = run(live_config());
  ASSERT_TRUE(eventually([&] { return !logged("order feed connection failed").empty(); }, 15s));
  // rfind from position 0 returns 0 only when the text starts with this prefix, so the detail
  // after it is left open.
  EXPECT_EQ(
      error_of("order feed connection failed")->rfind("feed error: websocket connect failed", 0),
      0u);
  EXPECT_FALSE(kotak_order_feed_connected(*r.state));
  // A missing order feed does not change the stage, and the start still comes to its end.
  EXPECT_EQ(r.state->market->startup_stage(), "done");
}

TEST_F(PostLoginTest, AShutdownWhileWaitingForARetryEndsTheStartSilently) {
  auto c = live_config();
  c.mpin = "000000";
  // Uses start instead of run, so the test owns the runtime and can hand it to stop itself.
  auto r = start(c);
  ASSERT_TRUE(r);
  ASSERT_TRUE(eventually([&] { return logged(kFailed).size() == 1; }));
  stop(std::move(*r));
  // Copied after stop has returned, so it also holds the lines logged during the shutdown.
  const auto events = logs_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "shutdown complete");
  EXPECT_EQ(logged(kFailed).size(), 1u);
  EXPECT_EQ(logins(), 1u);
  // Nothing of the start-up after the failure: the shutdown's own lines only.
  bool after = false;
  for (const auto& e : events) {
    if (e.message == kFailed) {
      after = true;
      continue;
    }
    // Only events whose target is exactly the top-level one are judged; those of its submodules
    // are left out. Any other line after the failure would mean that the waiting start-up went on
    // or complained.
    if (after && e.target == "revud_iri_diradad") {
      EXPECT_TRUE(e.message == "shutdown signal received, stopping background tasks" ||
                  e.message == "shutdown complete" || e.message == "order feed consumer stopped" ||
                  e.message == "SFeed consumer stopped")
          << e.message;
    }
  }
}

}  // namespace
}  // namespace kotak_test
