// The Fyers order socket against the fake order socket over real sockets, with manual clocks.
#include "fyers-backend/src/feeds/order_socket.h"

#include "fyers-backend/src/lib/hub.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/tests/backend_rig.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

namespace fake = testing::fakes::fyers;
using fyers_backend::feeds::fyers_run_order_socket;
using nlohmann::json;

constexpr const char* kCall = "NSE:NIFTY101CE";
constexpr const char* kConnected = R"(connection_status {"connected":true,"status":"Connected"})";
constexpr const char* kWaiting =
    R"(connection_status {"connected":false,"status":"Waiting for Fyers order feed"})";
constexpr const char* kDisconnected =
    R"(sync_status {"error":"Fyers order feed disconnected","synced":false,"synchronizing":true})";

class FyersOrderSocket : public FyersRig {
 protected:
  FyersOrderSocket()
      : book_(fake_.account().client_id),
        socket_(fake_, book_),
        trading_(state().trading_events.subscribe()) {
    book_.serve(fake_);
    install_catalog({option_record(101, "NIFTY", "2026-03-26", 22000),
                     option_record(102, "NIFTY", "2026-03-26", 22000, "PE")});
  }
  ~FyersOrderSocket() override {
    stop_.cancel();
    if (running_) (void)rt_.block_on(rt::timeout(5s, running_->join()));
  }

  void start() { running_ = rt::spawn(rt_.executor(), fyers_run_order_socket(state_)); }

  // Every trading event so far, as "name data" texts.
  const std::vector<std::string>& events() {
    while (auto e = trading_.try_recv()) seen_.push_back((*e)->event + " " + (*e)->data.dump());
    return seen_;
  }
  std::size_t count(const std::string& text) {
    const auto& all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  bool eventually_count(const std::string& text, std::size_t n) {
    return eventually([&] { return count(text) >= n; });
  }
  std::size_t reconciliations() { return book_.served(fake::kFakeOrderBookPath); }
  std::string last_error() { return fyers_backend::state::fyers_last_error(state()); }
  bool synced() {
    std::lock_guard lock(state().trading_mu);
    return state().trading.synced;
  }
  std::size_t book_size() {
    std::lock_guard lock(state().trading_mu);
    return state().trading.orders.size();
  }
  std::optional<json> cached(const std::string& id) {
    std::lock_guard lock(state().trading_mu);
    const auto it = state().trading.orders.find(id);
    if (it == state().trading.orders.end()) return std::nullopt;
    return *it->second;
  }
  // Started and confirmed: "Connected" published `n` times in all.
  void connected(std::size_t n = 1) {
    ASSERT_TRUE(eventually_count(kConnected, n)) << testing::PrintToString(events());
  }

  // A sign-in's session stored but not yet announced on `session_changes`: the moment between the
  // two, in which a frame may be read before the wait sees the change.
  void store_session_unannounced(std::string token) {
    fake_.accept_access_token(token);
    rt_.block_on(replace_session(
        state_->client,
        FyersSession(std::move(token), "test-hsm-key", json{{"fy_id", fake_.account().client_id}},
                     fyers_backend::state::fyers_next_session_generation(), wall_->now() + 8h)));
  }
  static rt::Task<void> replace_session(std::shared_ptr<fyers_backend::state::FyersClient> client,
                                        FyersSession session) {
    auto writing = co_await client->session.lock.write();
    client->session.value = std::move(session);
  }

  // Connected, then an order of 75 filled in the model alone; a fresh second of the request
  // bucket. Yields its id.
  std::string connected_with_a_fill() {
    store_session();
    start();
    connected();
    const auto id = book_.place(fake::FakeFyersOrder{kCall, 75, 1, 1, "INTRADAY", 100.0, "t"});
    EXPECT_TRUE(book_.fill(id, 75, 101.0));
    steady_->advance(1s);
    return id;
  }

  fake::FakeFyersBook book_;
  fake::FakeOrderSocket socket_;
  broker_core::events::EventReceiver trading_;
  std::vector<std::string> seen_;
  std::optional<rt::JoinHandle<void>> running_;
};

TEST_F(FyersOrderSocket, SubscribesOnceWithTheAppAndTokenAndAnOkReconcilesThenConnects) {
  store_session();
  start();
  connected();
  EXPECT_EQ(socket_.texts().at(0),
            R"({"SLIST":["orders","trades","positions","login"],"SUB_T":1,"T":"SUB_ORD"})");
  EXPECT_EQ(socket_.authorizations(), (std::vector<std::string>{fake_.account().app_id + ":" +
                                                                std::string(kTestAccessToken)}));
  EXPECT_EQ(reconciliations(), 1u);
  EXPECT_TRUE(state().order_feed_live.load());
  EXPECT_TRUE(synced());
  // The reconciliation's closing events come before "Connected".
  const auto& all = events();
  const auto at = std::find(all.begin(), all.end(), std::string(kConnected));
  ASSERT_NE(at, all.begin());
  EXPECT_TRUE((at - 1)->starts_with("sync_status")) << *(at - 1);
  // A second "ok" neither reconciles nor connects again.
  EXPECT_EQ(socket_.push_text(R"({"s":"ok"})"), 1u);
  EXPECT_EQ(socket_.push_text("pong"), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(kConnected), 1u);
  EXPECT_EQ(reconciliations(), 1u);
}

TEST_F(FyersOrderSocket, AnOrderBeforeTheOkIsAppliedAndTheTickReconcilesOnlyOnceConfirmed) {
  store_session();
  socket_.go_silent(true);
  start();
  ASSERT_TRUE(socket_.wait_for_sessions(1, 5s));
  const auto id = book_.place(fake::FakeFyersOrder{kCall, 75, 1, 1, "INTRADAY", 100.0, "t"});
  // Without "s": an "ok" on it would confirm the subscription.
  const auto order =
      fake::FakeOrderSocket::short_keys(book_.order_book()["orderBook"][0], "order_mapper");
  EXPECT_EQ(socket_.push_text(json{{"orders", order}}.dump()), 1u);
  ASSERT_TRUE(eventually([&] { return cached(id).has_value() && reconciliations() == 1u; }));
  EXPECT_EQ(cached(id)->at("status"), "OPEN");
  steady_->advance(15s);  // a reconcile tick before "ok" does nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reconciliations(), 1u) << testing::PrintToString(events()) << last_error();
  socket_.go_silent(false);
  EXPECT_EQ(socket_.push_text(R"({"s":"ok"})"), 1u);
  connected();
  EXPECT_EQ(reconciliations(), 2u);
}

TEST_F(FyersOrderSocket, EachFaultEndsTheConnectionWithItsTextAndTheFeedReconnectsAfter3s) {
  struct Case {
    const char* text;  // pushed once connected
    const char* error;
  } cases[] = {
      {R"({"s":"error"})", "Fyers order socket subscription rejected"},
      {"not json", "Invalid Fyers order socket response"},
      {R"({"orders":{"id":"26030500009","clientId":"ZZ99999","qty":75}})",
       "Fyers order belongs to another account"},
      {R"({"orders":{"qty":75}})", "Fyers order ID missing"},
  };
  store_session();
  start();
  std::size_t sessions = 1;
  connected(sessions);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto before = seen_.size();
    const auto orders = book_size();
    EXPECT_EQ(socket_.push_text(c.text), 1u);
    ASSERT_TRUE(eventually([&] { return last_error() == c.error; })) << last_error();
    ASSERT_TRUE(eventually([&] {
      const auto& all = events();
      return std::find(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                       std::string(kDisconnected)) != all.end();
    }));
    EXPECT_FALSE(state().order_feed_live.load());
    EXPECT_FALSE(synced());
    EXPECT_EQ(book_size(), orders);  // the book is as it was
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(socket_.sessions(), sessions) << "no attempt before the pause ends";
    steady_->advance(3s);
    ASSERT_TRUE(socket_.wait_for_sessions(++sessions, 5s));
    connected(sessions);
    EXPECT_TRUE(synced()) << testing::PrintToString(events());
  }
}

TEST_F(FyersOrderSocket, TradesAndPositionsClearSyncedAndReconcileAnOrderWithTradesIsAnOrder) {
  const auto id = connected_with_a_fill();
  EXPECT_EQ(socket_.push_trade(id), 1u);
  ASSERT_TRUE(eventually([&] { return reconciliations() == 2u && synced(); }));
  EXPECT_EQ(socket_.push_position(kCall), 1u);
  ASSERT_TRUE(eventually([&] { return reconciliations() == 3u && synced(); }));
  // Orders and trades together: the order is applied.
  auto order =
      fake::FakeOrderSocket::short_keys(book_.order_book()["orderBook"][0], "order_mapper");
  steady_->advance(1s);
  EXPECT_EQ(socket_.push_text(json{{"orders", order}, {"trades", {{"id", id}}}}.dump()), 1u);
  ASSERT_TRUE(eventually([&] { return cached(id) && cached(id)->at("status") == "COMPLETE"; }));
  ASSERT_TRUE(eventually([&] { return reconciliations() == 4u; }));
}

TEST_F(FyersOrderSocket, WithoutASessionTheTwoWaitingEventsComeEvery3s) {
  start();
  ASSERT_TRUE(eventually_count(kDisconnected, 1));
  for (std::size_t n = 2; n <= 3; ++n) {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(kDisconnected), n - 1);
    steady_->advance(3s);
    ASSERT_TRUE(eventually_count(kDisconnected, n));
  }
  EXPECT_EQ(count(kWaiting), 3u);
  EXPECT_EQ(events().size(), 6u) << testing::PrintToString(events());
  EXPECT_EQ(socket_.sessions(), 0u);
  EXPECT_EQ(last_error(), "");
}

TEST_F(FyersOrderSocket, APongOrAProtocolPingRefreshesTheLivenessTimeABinaryMessageDoesNot) {
  enum class Push { Pong, Ping, Binary };
  struct Case {
    Push push;
    const char* error_at_60s;  // the pong and ping cases are read at 50 s
  } cases[] = {
      {Push::Pong, ""}, {Push::Ping, ""}, {Push::Binary, "Fyers order heartbeat timed out"}};
  store_session();
  start();
  std::size_t sessions = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.push));
    connected(sessions);
    const auto error_before = last_error();
    const auto disconnects = count(kDisconnected);
    socket_.go_silent(true);
    for (int i = 0; i < 3; ++i) {
      steady_->advance(10s);
      std::this_thread::sleep_for(30ms);
    }
    switch (c.push) {
      case Push::Pong:
        EXPECT_EQ(socket_.push_text("pong"), 1u);
        break;
      case Push::Ping:
        EXPECT_EQ(socket_.push_ping("are you there"), 1u);
        // Answered with its payload by the session itself and by the task.
        EXPECT_TRUE(eventually([&] { return socket_.pongs().size() == 2u; }));
        EXPECT_EQ(socket_.pongs(), std::vector<std::string>(2, "are you there"));
        break;
      case Push::Binary:
        EXPECT_EQ(socket_.push_binary("pong"), 1u);
        break;
    }
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 2; ++i) {
      steady_->advance(10s);
      std::this_thread::sleep_for(30ms);
    }
    if (*c.error_at_60s == '\0') {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(last_error(), error_before);
      EXPECT_EQ(count(kDisconnected), disconnects);
      // Ended here by a text of the test's own, for the next case.
      EXPECT_EQ(socket_.push_text("not json"), 1u);
      ASSERT_TRUE(eventually_count(kDisconnected, disconnects + 1));
    } else {
      // The answer to the connection's first ping may still be read during the first step, so one
      // more step leaves no doubt; a binary message counted as traffic would keep the socket up
      // past it (its silence would be 30 s).
      steady_->advance(10s);
      ASSERT_TRUE(eventually([&] { return last_error() == c.error_at_60s; })) << last_error();
    }
    socket_.go_silent(false);
    steady_->advance(3s);
    ASSERT_TRUE(socket_.wait_for_sessions(++sessions, 5s));
  }
}

TEST_F(FyersOrderSocket, ReconciliationsComeEvery15sOnceConfirmed) {
  store_session();
  start();
  connected();
  for (std::size_t n = 2; n <= 3; ++n) {
    steady_->advance(15s);
    ASSERT_TRUE(eventually([&] { return reconciliations() == n; })) << n;
  }
}

TEST_F(FyersOrderSocket, ARefusedUpgradeAndAFailedReconciliationEndTheAttemptWithTheirTexts) {
  store_session();
  fake_.revoke_access_tokens();
  start();
  ASSERT_TRUE(eventually([&] {
    return last_error() == "Fyers order socket authentication failed";
  })) << last_error();
  EXPECT_EQ(socket_.sessions(), 0u);
  EXPECT_EQ(socket_.authorizations().size(), 1u);
  // Accepted again; the order book of the "ok"'s reconciliation is no list.
  fake_.accept_access_token(std::string(kTestAccessToken));
  book_.answer_next(std::string(fake::kFakeOrderBookPath),
                    fake::fyers_ok({{"orderBook", json::object()}}));
  // The error is set before the task sits down to its pause; moving the clock earlier is lost.
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  steady_->advance(3s);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers order snapshot was not an array"; }))
      << last_error();
  // The error is recorded before the end of the attempt clears the flag.
  EXPECT_TRUE(eventually([&] { return !state().order_feed_live.load(); }));
  EXPECT_EQ(count(kConnected), 0u);
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  steady_->advance(3s);
  connected();
}

TEST_F(FyersOrderSocket, ABadUrlOrAuthorizationFailsTheAttemptBeforeAnyUpgrade) {
  const std::string url = client().settings.order_socket_url;
  client().settings.order_socket_url = "https" + url.substr(url.find(':'));
  store_session();
  start();
  ASSERT_TRUE(eventually([&] { return last_error() == "Invalid Fyers order socket URL"; }))
      << last_error();
  ASSERT_TRUE(eventually_count(kDisconnected, 1));
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  steady_->advance(3s);
  ASSERT_TRUE(eventually_count(kDisconnected, 2));
  // Mended; read by the attempt the sign-in below starts. Its token's line break would add a
  // header of its own.
  client().settings.order_socket_url = url;
  store_session("test-access-token\r\nx-extra: 1");
  ASSERT_TRUE(eventually([&] { return last_error() == "Invalid Fyers socket authorization"; }))
      << last_error();
  EXPECT_TRUE(socket_.authorizations().empty()) << "no upgrade was sent";
  EXPECT_EQ(count(kConnected), 0u);
  // The error is recorded before the end of the attempt is published.
  ASSERT_TRUE(eventually_count(kDisconnected, 3));
  EXPECT_EQ(count(kDisconnected), 3u);
  store_session();
  connected();
}

TEST_F(FyersOrderSocket, AnUpgradeUnansweredFor15sFailsTheAttempt) {
  store_session();
  socket_.stall_upgrades(true);
  start();
  ASSERT_TRUE(fake_.server().wait_for_requests(1, 5s));  // the upgrade, its limit set
  steady_->advance(14s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(count(kDisconnected), 0u);
  steady_->advance(1s);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers order socket timed out"; }))
      << last_error();
  ASSERT_TRUE(eventually_count(kDisconnected, 1));
  EXPECT_EQ(socket_.sessions(), 0u);
  socket_.stall_upgrades(false);
  steady_->advance(3s);
  connected();
}

TEST_F(FyersOrderSocket, ASignInEndsTheConnectionQuietlyOrWithItsTextWhenAFrameSawItFirst) {
  store_session();
  start();
  connected();
  // Seen by the wait: no report, and the attempt after the pause signs in with the new token.
  store_session("second-token");
  ASSERT_TRUE(eventually_count(kDisconnected, 1));
  EXPECT_EQ(last_error(), "");
  EXPECT_FALSE(state().order_feed_live.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(socket_.sessions(), 1u) << "no attempt before the pause ends";
  ASSERT_TRUE(steady_->wait_for_sleepers(1, 5s));
  steady_->advance(3s);
  connected(2);
  EXPECT_EQ(socket_.authorizations().back(), fake_.account().app_id + ":second-token");
  // A text read before the wait saw the change ends the connection with its text; the change,
  // once announced, ends the pause at once.
  store_session_unannounced("third-token");
  EXPECT_EQ(socket_.push_text("pong"), 1u);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers session changed"; })) << last_error();
  ASSERT_TRUE(eventually_count(kDisconnected, 2));
  client().session_changes.notify_all();
  connected(3);
  EXPECT_EQ(socket_.authorizations().back(), fake_.account().app_id + ":third-token");
}

TEST_F(FyersOrderSocket, AStopSendsACloseFrameThenTheTwoWaitingEvents) {
  store_session();
  start();
  connected();
  const auto before = static_cast<std::ptrdiff_t>(events().size());
  stop_.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(5s, running_->join())));
  running_.reset();
  EXPECT_TRUE(eventually([&] { return socket_.closes() == 1u; }));
  EXPECT_EQ(std::vector<std::string>(events().begin() + before, events().end()),
            (std::vector<std::string>{kWaiting, kDisconnected}));
  EXPECT_FALSE(state().order_feed_live.load());
  EXPECT_EQ(last_error(), "");
}

TEST_F(FyersOrderSocket, FortyOneSecondsOfSilenceEndTheConnection) {
  store_session();
  start();
  connected();
  socket_.go_silent(true);
  for (int i = 0; i < 4; ++i) {
    steady_->advance(10s);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(last_error(), "");
  steady_->advance(10s);
  ASSERT_TRUE(eventually([&] { return last_error() == "Fyers order heartbeat timed out"; }));
  EXPECT_EQ(socket_.texts().back(), "ping");
}

TEST_F(FyersOrderSocket, AFillWhileTheSocketIsDownReachesTheOutwardStreamAfterTheReconnect) {
  auto hub = fyers_backend::lib::new_fyers_event_hub(state_);
  auto relays = fyers_backend::lib::fyers_spawn_event_relays(tasks_, rt_.executor(), state(), hub);
  auto outward = hub.trading.subscribe();
  store_session();
  const auto id = book_.place(fake::FakeFyersOrder{kCall, 75, 1, 1, "INTRADAY", 100.0, "t"});
  start();
  connected();
  socket_.hold_down(true);
  ASSERT_TRUE(eventually_count(kDisconnected, 1));
  ASSERT_TRUE(book_.fill(id, 75, 101.0));  // seen only through the reports
  steady_->advance(3s);
  ASSERT_TRUE(
      eventually([&] { return last_error() == "Fyers order socket authentication failed"; }));
  std::vector<std::string> out;
  auto drain = [&] {
    while (auto e = outward.try_recv())
      out.push_back((**e).at("event").get<std::string>() + " " + (**e).at("data").dump());
  };
  drain();
  out.clear();
  socket_.hold_down(false);
  steady_->advance(3s);
  const auto reconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        drain();
        return std::find(out.begin(), out.end(), std::string(kConnected)) != out.end();
      },
      5000ms))
      << testing::PrintToString(out);
  EXPECT_LT(std::chrono::steady_clock::now() - reconnected, 5s);
  // The filled order, then the snapshot, the position and the synced status, then "Connected".
  std::vector<std::string> shape;
  for (const auto& e : out) {
    if (e.starts_with("order ")) {
      const auto data = json::parse(e.substr(6));
      EXPECT_EQ(data.at("status"), "COMPLETE");
      EXPECT_EQ(data.at("filled_quantity"), 75);
    }
    shape.push_back(e.starts_with("sync_status") || e.starts_with("connection_status")
                        ? e
                        : e.substr(0, e.find(' ')));
  }
  const std::vector<std::string> tail = {
      "order",
      R"(sync_status {"error":"Waiting for Fyers positions to reflect executed fills","synced":false,"synchronizing":true})",
      "orders_snapshot",
      "position",
      R"(sync_status {"error":"","synced":true,"synchronizing":false})",
      kConnected};
  ASSERT_GE(shape.size(), tail.size());
  EXPECT_EQ(
      std::vector<std::string>(shape.end() - static_cast<std::ptrdiff_t>(tail.size()), shape.end()),
      tail);
  EXPECT_TRUE(state().order_feed_live.load());
  EXPECT_TRUE(synced());
}

TEST_F(FyersOrderSocket, ABurstOfTradesCoalescesItsReconciliations) {
  const auto id = connected_with_a_fill();
  // The order book reads are held: every message comes while the first run waits.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  book_.answer_next(std::string(fake::kFakeOrderBookPath), testing::fakes::FakeReply{.gate = gate},
                    true);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(socket_.push_trade(id), 1u);
  EXPECT_EQ(socket_.push_order(id), 1u);
  // The order is published while the reconciliation is still held.
  ASSERT_TRUE(eventually([&] { return cached(id) && cached(id)->at("status") == "COMPLETE"; }));
  gate->open();
  ASSERT_TRUE(eventually([&] { return synced() && reconciliations() >= 2u; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(reconciliations(), 3u) << "the ok's, one held run and one follow-up";
}

TEST_F(FyersOrderSocket, AFailureWhileMessagesCameInIsLeftToTheFollowUp) {
  const auto id = connected_with_a_fill();
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  auto refused = fake::fyers_ok({{"orderBook", json::object()}});
  refused.gate = gate;
  book_.answer_next(std::string(fake::kFakeOrderBookPath), refused);
  EXPECT_EQ(socket_.push_trade(id), 1u);
  ASSERT_TRUE(eventually([&] { return gate->held() == 1u; }));
  EXPECT_EQ(socket_.push_trade(id), 1u);  // the follow-up is due
  std::this_thread::sleep_for(50ms);
  gate->open();
  ASSERT_TRUE(eventually([&] { return reconciliations() == 3u && synced(); }));
  EXPECT_EQ(count(kDisconnected), 0u);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(state().order_feed_live.load());
}

}  // namespace
}  // namespace fyers_test
