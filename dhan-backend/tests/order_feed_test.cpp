// The order-update socket against the fake Dhan's order feed and account over real sockets, with
// the rig's manual monotonic clock pacing the interval and the pauses.
#include "dhan-backend/src/feeds/order_feed.h"
#include "dhan-backend/tests/backend_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;
using testing::fakes::dhan::FakeDhanBookKind;
using testing::fakes::dhan::FakeDhanOrderSeed;

struct FeedEvent {
  std::string name;
  json data;
};

const json kConnected = json{{"connected", true}, {"status", "Connected"}};
const json kReconnecting =
    json{{"connected", false}, {"status", "Reconnecting to Dhan order feed"}};
const json kDisconnected =
    json{{"error", "Dhan order feed disconnected"}, {"synced", false}, {"synchronizing", true}};

class DhanOrderFeed : public DhanFakeRig {
 protected:
  void start_backend() {
    fake_.set_token_lifetime(std::chrono::hours(24 * 30));
    auto started = start_over_fake();
    ASSERT_TRUE(started.has_value()) << started.error();
    backend_.emplace(std::move(*started));
    state_ = backend_->state;
    receiver_ =
        std::make_unique<broker_core::events::EventReceiver>(state_->trading_events.subscribe());
  }
  void start_connected() {
    ASSERT_NO_FATAL_FAILURE(start_backend());
    ASSERT_TRUE(eventually([&] { return connected_events() == 1; }));
  }
  // Connected, and both reconciliations of the connect (its own and the first tick's) done.
  void start_settled() {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_TRUE(eventually([&] { return order_reads() == 2 && synced(); }));
  }
  std::string seed_order(std::int64_t quantity, double price) {
    FakeDhanOrderSeed seed;
    seed.quantity = quantity;
    seed.price = price;
    return fake_.book().seed(seed);
  }
  void TearDown() override {
    if (backend_) (void)stop(std::move(*backend_));
  }

  // Drains the stream into `seen_`.
  const std::vector<FeedEvent>& seen() {
    std::lock_guard lock(mu_);
    while (auto e = receiver_->try_recv()) seen_.push_back({(*e)->event, (*e)->data});
    return seen_;
  }
  std::size_t count(std::string_view name, const json& data) {
    std::size_t n = 0;
    for (const auto& s : seen()) n += s.name == name && s.data == data ? 1 : 0;
    return n;
  }
  std::size_t connected_events() { return count("connection_status", kConnected); }
  std::size_t reconnecting_events() { return count("connection_status", kReconnecting); }
  std::optional<json> cached(const std::string& id) const {
    std::lock_guard lock(state_->trading_mutex);
    const auto found = state_->book.orders.find(id);
    if (found == state_->book.orders.end()) return std::nullopt;
    return *found->second;
  }
  std::size_t cache_size() const {
    std::lock_guard lock(state_->trading_mutex);
    return state_->book.orders.size();
  }
  bool synced() const {
    std::lock_guard lock(state_->trading_mutex);
    return state_->book.synced;
  }
  std::size_t order_reads() const { return fake_.book_reads(FakeDhanBookKind::Orders); }

  std::optional<lib::DhanBrokerRuntime> backend_;
  lib::SharedDhanState state_;
  std::unique_ptr<broker_core::events::EventReceiver> receiver_;
  std::mutex mu_;
  std::vector<FeedEvent> seen_;
};

TEST_F(DhanOrderFeed, LogsInReconcilesAndThenSaysConnected) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  const auto logins = fake_.order_feed().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0],
            (json{{"LoginReq",
                   {{"ClientId", "1000000001"}, {"MsgCode", 42}, {"Token", fake_.access_token()}}},
                  {"UserType", "SELF"}}));
  EXPECT_TRUE(state_->order_feed_connected.load());
  // The reconciliation at connect ends before "Connected".
  const auto& events = seen();
  std::size_t connected_at = 0;
  while (connected_at < events.size() && events[connected_at].name != "connection_status") {
    ++connected_at;
  }
  ASSERT_GE(connected_at, 4u);
  EXPECT_EQ(events[connected_at - 1].name, "sync_status");
  EXPECT_EQ(events[connected_at - 2].name, "position");
  EXPECT_EQ(events[connected_at - 3].name, "orders_snapshot");
  // Then the interval's first tick, at once, and one every 10 s.
  ASSERT_TRUE(eventually([&] { return order_reads() == 2; }));
  EXPECT_TRUE(eventually([&] { return synced(); }));
  monotonic_->advance(9s);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(order_reads(), 2u);
  monotonic_->advance(1s);
  EXPECT_TRUE(eventually([&] { return order_reads() == 3; }));
}

TEST_F(DhanOrderFeed, AnAlertIsMergedAndPublishedAndAReconciliationFollows) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const std::string id = seed_order(3, 75.5);
  ASSERT_TRUE(fake_.book().fill(id));
  monotonic_->advance(1s);  // room in the read buckets
  ASSERT_EQ(fake_.order_feed().send_alert(id), 1u);
  ASSERT_TRUE(eventually([&] { return cached(id).has_value(); }));
  EXPECT_EQ(cached(id)->value("status", ""), "COMPLETE");
  EXPECT_EQ(cached(id)->value("filled_quantity", 0), 3);
  EXPECT_EQ(count("order", *cached(id)), 1u);
  // The alert's reconciliation confirms the fill.
  EXPECT_TRUE(eventually([&] { return order_reads() == 3 && synced(); }));
  EXPECT_EQ(fake_.order_feed().alerts_sent(), 1u);
}

TEST_F(DhanOrderFeed, ASilentFeedStaysConnectedAndTheIntervalShowsTheFill) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  const std::string id = seed_order(2, 80.0);
  ASSERT_TRUE(eventually([&] { return order_reads() == 2 && synced(); }));
  fake_.order_feed().go_silent(true);
  ASSERT_TRUE(fake_.book().fill(id));
  EXPECT_EQ(fake_.order_feed().send_alert(id), 0u);
  // No alert comes; the next interval's reconciliation reads the fill from the books.
  monotonic_->advance(10s);
  ASSERT_TRUE(eventually([&] { return order_reads() == 3 && synced(); }));
  EXPECT_EQ(cached(id)->value("status", ""), "COMPLETE");
  EXPECT_TRUE(state_->order_feed_connected.load());
  EXPECT_EQ(fake_.order_feed().live_sessions(), 1u);
  EXPECT_EQ(connected_events(), 1u);
  fake_.order_feed().go_silent(false);
  EXPECT_EQ(fake_.order_feed().send_alert(id), 1u);
}

struct FeedEndCase {
  const char* name;
  std::string frame;
  std::string text;  // empty: ignored
};

TEST_F(DhanOrderFeed, MessagesThatEndTheConnectionAndMessagesThatAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const std::string alert_of_other =
      R"({"Type":"order_alert","Data":{"OrderNo":"77","ClientId":"1000000002"}})";
  const std::vector<FeedEndCase> cases = {
      {"a status of FAILURE", R"({"status":"FAILURE","message":"bad token"})",
       "Dhan order feed rejected authentication"},
      {"an errorCode of null", R"({"errorCode":null})", "Dhan order feed rejected authentication"},
      {"a frame that is not JSON", "{not json", "Invalid Dhan order feed JSON"},
      {"an alert without Data", R"({"Type":"order_alert"})", "Dhan order ID missing"},
      {"an alert of another account", alert_of_other,
       "Dhan order belongs to a different client account"},
      {"a Type in capitals", R"({"Type":"ORDER_ALERT","Data":{"OrderNo":"78"}})", ""},
      {"another status", R"({"status":"success"})", ""},
      {"an array", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t reconnecting = reconnecting_events();
    const std::size_t connects = connected_events();
    const std::size_t size = cache_size();
    ASSERT_EQ(fake_.order_feed().send(foundation::net::Message::text(c.frame)), 1u);
    if (c.text.empty()) {
      // A ping after it: answered, so the frame before it was read and let pass.
      ASSERT_EQ(
          fake_.order_feed().send(foundation::net::Message(foundation::net::FrameKind::Ping, "p")),
          1u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(reconnecting_events(), reconnecting);
      EXPECT_EQ(cache_size(), size);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return reconnecting_events() == reconnecting + 1; }));
    EXPECT_EQ(lib::dhan_last_error(*state_), c.text);
    EXPECT_FALSE(state_->order_feed_connected.load());
    EXPECT_FALSE(synced());
    EXPECT_EQ(cache_size(), size);
    // The end sequence: the connection's status, then the book's (a reconciliation the
    // connection had asked for may still end after it).
    const auto& events = seen();
    std::size_t end = events.size();
    while (end > 0 && events[end - 1].data != kReconnecting) --end;
    ASSERT_GT(end, 0u);
    bool disconnected_after = false;
    for (std::size_t i = end; i < events.size(); ++i) {
      disconnected_after |= events[i].name == "sync_status" && events[i].data == kDisconnected;
    }
    EXPECT_TRUE(disconnected_after);
    // Back after the 3 s pause.
    monotonic_->advance(3s);
    ASSERT_TRUE(eventually([&] { return connected_events() == connects + 1; }));
    monotonic_->advance(1s);
    ASSERT_TRUE(eventually([&] { return synced(); }));
  }
}

TEST_F(DhanOrderFeed, AFailedReconciliationAtConnectEndsItBeforeConnected) {
  fake_.enqueue_rest("GET", "/orders", testing::fakes::FakeReply::json("{}"));
  ASSERT_NO_FATAL_FAILURE(start_backend());
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 1; }));
  EXPECT_EQ(connected_events(), 0u);
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order snapshot was not an array");
  EXPECT_FALSE(state_->order_feed_connected.load());
  monotonic_->advance(3s);
  EXPECT_TRUE(eventually([&] { return connected_events() == 1; }));
}

// The trader's case: a fill while the order feed is down reaches the book once it is back.
TEST_F(DhanOrderFeed, AFillDuringAnOutageShowsAfterTheReconnect) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const std::string id = seed_order(2, 210.0);
  monotonic_->advance(10s);
  ASSERT_TRUE(eventually([&] { return cached(id).has_value(); }));
  EXPECT_EQ(cached(id)->value("status", ""), "OPEN");

  fake_.order_feed().refuse_for(std::chrono::milliseconds(400));
  fake_.order_feed().drop();
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 1; }));
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order feed closed");
  ASSERT_TRUE(fake_.book().fill(id));
  EXPECT_EQ(fake_.order_feed().send_alert(id), 0u);
  // The first attempt after the pause is refused.
  monotonic_->advance(3s);
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 2; }));
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order feed connection failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  monotonic_->advance(3s);
  ASSERT_TRUE(eventually([&] { return connected_events() == 2; }));
  EXPECT_EQ(cached(id)->value("status", ""), "COMPLETE");
  const auto& events = seen();
  bool complete_in_snapshot = false;
  for (const auto& e : events) {
    if (e.name != "orders_snapshot") continue;
    for (const auto& order : e.data) {
      complete_in_snapshot |=
          order.value("order_id", "") == id && order.value("status", "") == "COMPLETE";
    }
  }
  EXPECT_TRUE(complete_in_snapshot);
}

TEST(DhanOrderFeedLogin, ClientIdAsTextAndMsgCodeAsANumber) {
  EXPECT_EQ(
      feeds::dhan_order_feed_login("1000000001", "tok"),
      R"({"LoginReq":{"ClientId":"1000000001","MsgCode":42,"Token":"tok"},"UserType":"SELF"})");
}

}  // namespace
}  // namespace dhan_backend::tests
