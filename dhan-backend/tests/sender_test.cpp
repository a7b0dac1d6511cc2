// The sender's waits against the fake Dhan over real sockets, with manual wall and monotonic
// clocks: a caller that goes away, a login waiting for the requests in flight, the dispatch
// check's margin and the order gate, and what the login and the connect pass publish.
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/tests/backend_rig.h"
#include "foundation/src/log/log.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <gtest/gtest.h>

#include <atomic>

namespace dhan_backend::tests {
namespace {

using client::DhanMethod;
using client::DhanRequest;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
using testing::fakes::dhan::FakeDhan;
using Reply = std::expected<nlohmann::json, std::string>;
namespace flog = foundation::log;

class DhanSender : public DhanFakeRig {
 protected:
  void SetUp() override {
    // The market feed stays out of the way: its endpoint is refused before any socket opens and
    // its pause outlasts every test, so it adds exactly one sleeper to the manual clock.
    // The order feed's handshake is never answered, so it neither sleeps on the clock nor reports.
    adjust_start_ = [this](lib::DhanSettings& s, lib::DhanStartOptions& o) {
      s.market_feed_url = "not a feed address";
      s.order_update_url = "ws://127.0.0.1:" + std::to_string(silent_.port());
      o.market_feed.pause = std::chrono::hours(24);
    };
    auto begun = start_over_fake();
    ASSERT_TRUE(begun.has_value()) << begun.error();
    started_.emplace(std::move(*begun));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state().progress_mutex);
      return state().catalog_progress.value("stage", "") == "complete";
    }));
    // The connect task now sleeps its 30 s on the manual clock, the market feed its pause.
    ASSERT_TRUE(monotonic_->wait_for_sleepers(2, 5000ms));
  }
  void TearDown() override {
    if (started_) (void)stop(std::move(*started_));
  }
  const lib::DhanState& state() const { return *started_->state; }
  const std::shared_ptr<const client::DhanClient>& rest() const { return started_->state->client; }

  rt::JoinHandle<Reply> spawn_send(DhanMethod m, std::string path, bool mutation = false,
                                   std::optional<std::uint64_t> gate = std::nullopt) {
    DhanRequest request(
        gate, m, rest(), std::move(path),
        m == DhanMethod::Post ? std::optional(nlohmann::json::object()) : std::nullopt,
        std::nullopt, mutation);
    return rt::spawn(runtime_.executor(), client::dhan_send_request(std::move(request)));
  }
  Reply send(DhanMethod m, std::string path, bool mutation = false,
             std::optional<std::uint64_t> gate = std::nullopt) {
    return runtime_.block_on(spawn_send(m, std::move(path), mutation, gate).join()).value();
  }
  // Whether a writer gets the session slot within `limit`.
  bool slot_free_within(std::chrono::milliseconds limit) {
    auto writer = rt::spawn(runtime_.executor(), [s = rest()->session]() -> rt::Task<void> {
      auto held = co_await s->lock.write();
    });
    const bool got = eventually([&] { return writer.is_finished(); }, limit);
    if (!got) writer.abort();
    (void)runtime_.block_on(writer.join());
    return got;
  }

  std::optional<lib::DhanBrokerRuntime> started_;
};

TEST_F(DhanSender, AMutationWhoseCallerWentAwayIsStillReadAndLoggedThenTheLockIsFreed) {
  auto logs = std::make_shared<flog::CaptureSink>();
  flog::logger().install(logs, flog::Filter(flog::Level::Debug));
  auto gate = std::make_shared<FakeGate>();
  fake_.enqueue_rest("DELETE", "/orders/5",
                     FakeReply{.body = R"({"orderStatus":"CANCELLED"})", .gate = gate});
  auto caller = spawn_send(DhanMethod::Delete, "/orders/5", true);
  ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
  caller.abort();
  EXPECT_FALSE(runtime_.block_on(caller.join()).has_value());
  // The exchange goes on without its caller and holds the session meanwhile.
  EXPECT_FALSE(slot_free_within(200ms));
  gate->open();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs->events()) {
      if (e.message == "Dhan order request answered" &&
          e.field("operation") == std::optional<std::string>("DELETE /orders/5")) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(slot_free_within(5000ms));
  flog::logger().reset();
}

TEST_F(DhanSender, AReadWhoseCallerWentAwayFreesTheLockAtOnce) {
  auto gate = std::make_shared<FakeGate>();
  fake_.enqueue_rest("GET", "/fundlimit", FakeReply{.body = "{}", .gate = gate});
  auto caller = spawn_send(DhanMethod::Get, "/fundlimit");
  ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
  EXPECT_FALSE(slot_free_within(200ms));
  caller.abort();
  EXPECT_FALSE(runtime_.block_on(caller.join()).has_value());
  EXPECT_TRUE(slot_free_within(5000ms));
  gate->open();
}

TEST_F(DhanSender, ANewLoginStoresItsSessionOnlyAfterTheRequestsInFlight) {
  auto gate = std::make_shared<FakeGate>();
  fake_.enqueue_rest("GET", "/fundlimit", FakeReply{.body = R"({"n":1})", .gate = gate});
  const auto epoch = rest()->session_changed.epoch();
  auto read = spawn_send(DhanMethod::Get, "/fundlimit");
  ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
  auto login = rt::spawn(runtime_.executor(), client::dhan_login(rest()));
  // The fake has answered the login and its profile check; the store waits for the read.
  ASSERT_TRUE(eventually([&] { return fake_.profile_checks() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(login.is_finished());
  EXPECT_EQ(rest()->session_changed.epoch(), epoch);
  gate->open();
  auto answered = runtime_.block_on(read.join()).value();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ((*answered)["n"], 1);
  auto stored = runtime_.block_on(login.join()).value();
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->session_generation, 2u);
  EXPECT_NE(rest()->session_changed.epoch(), epoch);
}

TEST_F(DhanSender, TheAccessorServesASessionOnlyWithMoreThanThirtySecondsLeft) {
  struct Case {
    std::chrono::seconds left;
    bool served;
  } cases[] = {{31s, true}, {30s, false}};
  for (const auto& c : cases) {
    {
      auto write = runtime_.block_on(rest()->session->lock.write());
      rest()->session->value->expires_at = clock_->now() + c.left;
    }
    auto session = runtime_.block_on(client::dhan_current_session(rest()));
    auto generation = runtime_.block_on(client::dhan_current_session_generation(rest()));
    EXPECT_EQ(session.has_value(), c.served) << c.left.count();
    EXPECT_EQ(generation.has_value(), c.served) << c.left.count();
    if (!c.served) {
      EXPECT_EQ(session.error(),
                "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");
      EXPECT_EQ(generation.error(), session.error());
      auto refused = send(DhanMethod::Get, "/fundlimit");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), session.error());
    }
  }
}

TEST_F(DhanSender, TheDispatchCheckWantsMoreThanFiveSecondsOfTheSessionLeft) {
  fake_.on_rest("GET", "/fundlimit", FakeReply::json("{}"));
  struct Case {
    std::chrono::seconds waited;  // on the wall clock, while the request waits for its slot
    std::string text;             // empty: sent
  } cases[] = {{25s, ""}, {26s, "Dhan session changed while request was queued"}};
  for (const auto& c : cases) {
    monotonic_->advance(1s);  // an empty bucket
    {
      auto write = runtime_.block_on(rest()->session->lock.write());
      rest()->session->value->expires_at = clock_->now() + 31s;
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(DhanMethod::Get, "/fundlimit").has_value());
    const auto before = fake_.requests_to("/v2/fundlimit").size();
    // The 21st took the session 31 s before its end and waits for the bucket.
    auto late = spawn_send(DhanMethod::Get, "/fundlimit");
    ASSERT_TRUE(monotonic_->wait_for_sleepers(3, 5000ms));
    clock_->set(clock_->now() + c.waited);
    monotonic_->advance(1s);
    auto reply = runtime_.block_on(late.join()).value();
    if (c.text.empty()) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(fake_.requests_to("/v2/fundlimit").size(), before + 1);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.text);
      EXPECT_EQ(fake_.requests_to("/v2/fundlimit").size(), before);
    }
  }
}

TEST_F(DhanSender, TheOrderGateHoldsPlacementsButNeverCancellations) {
  fake_.on_rest("POST", "/orders", FakeReply::json(R"({"orderId":"1","orderStatus":"PENDING"})"));
  fake_.on_rest("DELETE", "/orders/1",
                FakeReply::json(R"({"orderId":"1","orderStatus":"CANCELLED"})"));
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> epoch{7};
  rest()->install_order_gate_probe([&]() -> std::optional<std::uint64_t> {
    if (!ready) return std::nullopt;
    return epoch.load();
  });
  // Not ready: a placement is refused at entry, a cancellation is sent.
  auto refused = send(DhanMethod::Post, "/orders", true, 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Dhan feeds or positions are not ready; order was not sent");
  EXPECT_TRUE(send(DhanMethod::Delete, "/orders/1", true).has_value());

  // Ready: ten cancellations take this second's slots, so the next placement and the
  // cancellation behind it wait in the queue while a fill moves the epoch.
  ready = true;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(send(DhanMethod::Delete, "/orders/1", true).has_value());
  auto placement = spawn_send(DhanMethod::Post, "/orders", true, 7);
  ASSERT_TRUE(monotonic_->wait_for_sleepers(3, 5000ms));
  auto cancellation = spawn_send(DhanMethod::Delete, "/orders/1", true);
  epoch = 8;
  monotonic_->advance(1s);
  auto placed = runtime_.block_on(placement.join()).value();
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(),
            "Dhan feeds or positions changed while queued; order was not sent. Reconcile before "
            "retrying.");
  auto cancelled = runtime_.block_on(cancellation.join()).value();
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ((*cancelled)["orderStatus"], "CANCELLED");
  EXPECT_EQ(fake_.requests_to("/v2/orders").size(), 0u);
  EXPECT_EQ(fake_.requests_to("/v2/orders/1").size(), 11u);

  // The epoch the caller decided on, unchanged at dispatch: sent.
  monotonic_->advance(1s);
  auto sent = send(DhanMethod::Post, "/orders", true, 8);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(fake_.requests_to("/v2/orders").size(), 1u);
}

TEST_F(DhanSender, ALoginAndADroppedSessionRaiseSessionChangedAndARefusedLoginDoesNot) {
  auto epoch = rest()->session_changed.epoch();
  fake_.enqueue_login(FakeDhan::error_reply(401, "DH-905", "Invalid Pin or Totp"));
  ASSERT_FALSE(runtime_.block_on(client::dhan_login(rest())).has_value());
  EXPECT_EQ(rest()->session_changed.epoch(), epoch);
  auto stored = runtime_.block_on(client::dhan_login(rest()));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->session_generation, 2u);
  EXPECT_NE(rest()->session_changed.epoch(), epoch);
  epoch = rest()->session_changed.epoch();
  // Dhan refuses the token: the sender drops the session it used.
  fake_.enqueue_rest("GET", "/fundlimit", FakeDhan::error_reply(401, "DH-901", "expired"));
  auto dropped = send(DhanMethod::Get, "/fundlimit");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "Dhan authentication expired. Reconnect using saved credentials.");
  EXPECT_NE(rest()->session_changed.epoch(), epoch);
  {
    auto read = runtime_.block_on(rest()->session->lock.read());
    EXPECT_FALSE(rest()->session->value.has_value());
  }
}

TEST_F(DhanSender, AnInactivePlanIsPublishedOnEveryPassWithoutADownload) {
  auto account = fake_.account();
  account.data_plan = "Deactive";
  fake_.set_account(account);
  // A new login reads the plan: the next pass finds no session.
  {
    auto write = runtime_.block_on(rest()->session->lock.write());
    rest()->session->value.reset();
  }
  auto market = started_->market_events.subscribe();
  const std::string text =
      "Dhan market data subscription is inactive. Activate the data plan before charts and "
      "price-based automation can run.";
  std::vector<std::string> seen;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(monotonic_->wait_for_sleepers(2, 5000ms));
    monotonic_->advance(30s);
    ASSERT_TRUE(eventually([&] {
      while (auto got = market.try_recv()) {
        if ((**got)["event"] == "notification") seen.push_back((**got)["data"]["message"]);
      }
      return seen.size() == std::size_t(pass + 1);
    }));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{text, text}));
  EXPECT_EQ(sign_ins(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(fake_.scrip_master_downloads(), 1u);
}

TEST_F(DhanSender, ARefreshShowsItsStartRecordWhileTheDownloadRuns) {
  struct Case {
    int percent;
  } cases[] = {{client::kConnectRefreshPercent}, {client::kRouteRefreshPercent}};
  for (const auto& c : cases) {
    auto gate = std::make_shared<FakeGate>();
    fake_.serve_scrip_master(
        FakeReply{.body = testing::fakes::dhan::generated_dhan_scrip_master_csv(), .gate = gate});
    auto refresh =
        rt::spawn(runtime_.executor(), client::dhan_refresh_catalog(started_->state, c.percent));
    ASSERT_TRUE(gate->wait_for_held(1, 5000ms));
    {
      std::lock_guard lock(state().progress_mutex);
      EXPECT_EQ(state().catalog_progress,
                (nlohmann::json{{"message", "Downloading Dhan instrument catalog"},
                                {"percent", c.percent},
                                {"running", true},
                                {"stage", "download"}}));
    }
    gate->open();
    auto done = runtime_.block_on(refresh.join()).value();
    ASSERT_TRUE(done.has_value()) << done.error();
    std::lock_guard lock(state().progress_mutex);
    EXPECT_EQ(state().catalog_progress.value("stage", ""), "complete");
  }
}

}  // namespace
}  // namespace dhan_backend::tests
