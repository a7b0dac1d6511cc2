// The order-update socket against the fake Dhan's order feed and account over real sockets, with
// the rig's manual monotonic clock pacing the interval and the pauses.
#include "dhan-backend/src/feeds/order_feed.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/tests/backend_rig.h"
#include "foundation/src/text/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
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
    // The feed announces itself only after its connect's reconciliation has read the order book:
    // that read is answered late, so the test listens to the trading stream (which it can join
    // only once the back end has started) before the announcement.
    fake_.delay_book(FakeDhanBookKind::Orders, std::chrono::milliseconds(300));
    auto started = start_over_fake();
    if (started) {
      receiver_ = std::make_unique<broker_core::events::EventReceiver>(
          started->state->trading_events.subscribe());
    }
    fake_.delay_book(FakeDhanBookKind::Orders, std::chrono::milliseconds(0));
    ASSERT_TRUE(started.has_value()) << started.error();
    backend_.emplace(std::move(*started));
    state_ = backend_->state;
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
  // Moves the clock past the 3 s pause once the pause sleeps on it: a move made before the pause
  // took its deadline would be lost. Besides the pause, the connect task's wait for its next pass
  // and the market feed's two intervals sleep on the clock.
  void end_the_pause() {
    ASSERT_TRUE(monotonic_->wait_for_sleepers(4, 10s)) << monotonic_->sleepers();
    monotonic_->advance(3s);
  }
  // After a connection ended: moves the clock past the 3 s pause until the feed is back. A move
  // made before the pause took its deadline is lost, so it is made again after a while.
  bool back_after_pause() {
    const std::size_t connects = connected_events();
    return advance_until(
        *monotonic_, 3s,
        [&] {
          return connected_events() == connects + 1 && fake_.order_feed().live_sessions() == 1;
        },
        4, std::chrono::milliseconds(1500));
  }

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
    // Back after the 3 s pause, and synced once the reconciliation's reads (paced on the same
    // clock) have run.
    ASSERT_TRUE(back_after_pause());
    EXPECT_EQ(connected_events(), connects + 1);
    ASSERT_TRUE(advance_until(
        *monotonic_, 1s, [&] { return synced(); }, 5, std::chrono::milliseconds(1000)));
  }
}

TEST_F(DhanOrderFeed, AFailedReconciliationAtConnectEndsItBeforeConnected) {
  auto bad = testing::fakes::FakeReply::json("{}");
  bad.delay = std::chrono::milliseconds(300);  // after the test listens (see start_backend)
  fake_.enqueue_rest("GET", "/orders", std::move(bad));
  ASSERT_NO_FATAL_FAILURE(start_backend());
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 1; }));
  EXPECT_EQ(connected_events(), 0u);
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order snapshot was not an array");
  EXPECT_FALSE(state_->order_feed_connected.load());
  ASSERT_NO_FATAL_FAILURE(end_the_pause());
  EXPECT_TRUE(eventually([&] { return connected_events() == 1; }));
}

// The trader's case: a fill while the order feed is down reaches the book once it is back.
TEST_F(DhanOrderFeed, AFillDuringAnOutageShowsAfterTheReconnect) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const std::string id = seed_order(2, 210.0);
  monotonic_->advance(10s);
  ASSERT_TRUE(eventually([&] { return cached(id).has_value(); }));
  EXPECT_EQ(cached(id)->value("status", ""), "OPEN");

  // Refused until the test lets the upgrades through again.
  fake_.order_feed().refuse_for(std::chrono::hours(1));
  fake_.order_feed().drop();
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 1; }));
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order feed closed");
  ASSERT_TRUE(fake_.book().fill(id));
  EXPECT_EQ(fake_.order_feed().send_alert(id), 0u);
  // The first attempt after the pause is refused.
  ASSERT_NO_FATAL_FAILURE(end_the_pause());
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 2; }));
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan order feed connection failed");
  fake_.order_feed().refuse_for(std::chrono::milliseconds(0));
  ASSERT_NO_FATAL_FAILURE(end_the_pause());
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

// A burst while the trade book answers slowly: every alert is published at once, in arrival order;
// the reconciliations never overlap and leave one follow-up, which commits.
TEST_F(DhanOrderFeed, TwentyAlertsInASecondWhileTheTradeBookIsSlow) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(seed_order(1, 100.0 + i));
  constexpr auto kTradesDelay = std::chrono::milliseconds(2000);
  fake_.delay_book(FakeDhanBookKind::Trades, kTradesDelay);
  const std::size_t trade_reads = fake_.book_reads(FakeDhanBookKind::Trades);
  const std::size_t before = seen().size();
  // The interval's reconciliation reads the books before any fill and then waits on /trades.
  monotonic_->advance(10s);
  ASSERT_TRUE(
      eventually([&] { return fake_.book_reads(FakeDhanBookKind::Trades) == trade_reads + 1; }));
  const auto burst_start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::this_thread::sleep_until(burst_start + i * std::chrono::milliseconds(50));
    ASSERT_TRUE(fake_.book().fill(ids[i]));
    ASSERT_EQ(fake_.order_feed().send_alert(ids[i]), 1u);
  }
  // Every alert's "order" is out before the first reconciliation's /trades has answered.
  const auto completes = [&] {
    std::vector<std::string> out;
    for (std::size_t i = before; i < seen().size(); ++i) {
      const auto& e = seen()[i];
      if (e.name != "order" || e.data.value("status", "") != "COMPLETE") continue;
      const std::string id = e.data.value("order_id", "");
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return completes().size() == ids.size(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - burst_start, kTradesDelay);
  EXPECT_EQ(completes(), ids);
  std::size_t snapshots = 0;
  for (std::size_t i = before; i < seen().size(); ++i) {
    snapshots += seen()[i].name == "orders_snapshot" ? 1 : 0;
  }
  EXPECT_EQ(snapshots, 0u);

  // The refused run and its one follow-up, which commits; the connection stays up.
  ASSERT_TRUE(eventually(
      [&] { return fake_.book_reads(FakeDhanBookKind::Trades) == trade_reads + 2 && synced(); },
      std::chrono::milliseconds(10000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Trades), trade_reads + 2);
  const json plain_start = json{{"error", ""}, {"synced", false}, {"synchronizing", true}};
  int running = 0;
  int most_running = 0;
  int started = 0;
  std::vector<json> ends;
  for (std::size_t i = before; i < seen().size(); ++i) {
    const auto& e = seen()[i];
    if (e.name != "sync_status") continue;
    if (e.data == plain_start) {
      ++started;
      most_running = std::max(most_running, ++running);
    } else if (e.data.value("error", "") !=
               "Waiting for Dhan positions to reflect executed fills") {
      --running;
      ends.push_back(e.data);
    }
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(most_running, 1);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], (json{{"error",
                            "Dhan fills changed while positions were being reconciled; refresh "
                            "reports again"},
                           {"synced", false},
                           {"synchronizing", false}}));
  EXPECT_EQ(ends[1], (json{{"error", ""}, {"synced", true}, {"synchronizing", false}}));
  for (const auto& id : ids) EXPECT_EQ(cached(id)->value("status", ""), "COMPLETE");
  EXPECT_EQ(reconnecting_events(), 0u);
  EXPECT_TRUE(state_->order_feed_connected.load());

  // A reconciliation an alert asked for that fails on /trades ends the connection.
  fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(0));
  fake_.enqueue_rest("GET", "/trades",
                     testing::fakes::dhan::FakeDhan::error_reply(500, "DH-908", "Internal error"));
  const std::string last = seed_order(1, 99.0);
  ASSERT_TRUE(fake_.book().fill(last));
  monotonic_->advance(1s);  // room in the read buckets
  ASSERT_EQ(fake_.order_feed().send_alert(last), 1u);
  ASSERT_TRUE(eventually([&] { return reconnecting_events() == 1; }));
  EXPECT_EQ(lib::dhan_last_error(*state_), "Dhan API rejected request (500): Internal error");
  EXPECT_EQ(cached(last)->value("status", ""), "COMPLETE");
}

// What a frame the socket may end on says, by the feed's reading and the order normaliser.
const std::set<std::string> kFrameEndTexts = {
    "Dhan order feed rejected authentication",
    "Invalid Dhan order feed JSON",
    "Dhan order ID missing",
    "Dhan order belongs to a different client account",
    "Invalid whole quantity in Dhan response",
    "Invalid Dhan security ID",
    "Unsupported Dhan exchange segment",
    "Unsupported Dhan segment",
    "Dhan order feed failed",  // a text frame that is not UTF-8, refused by the socket
};

// One random frame: a working order's alert with a few keys dropped or given other values, the
// alert's text cut short, noise, or a small object of the keys the reading looks at.
std::string random_frame(std::mt19937_64& rng, const json& alert) {
  const std::vector<json> values = {nullptr,
                                    true,
                                    7,
                                    -3,
                                    1.5,
                                    "",
                                    "x",
                                    "NSE",
                                    "D",
                                    "M",
                                    "E",
                                    "BSE",
                                    "I",
                                    1e20,
                                    "12a",
                                    "5",
                                    "\xc3\xa9",
                                    "+4",
                                    json::array(),
                                    json::object(),
                                    "1000000002",
                                    4294967296.0};
  const std::vector<std::string> keys = {"Type", "status", "errorCode", "Data", "message"};
  switch (rng() % 4) {
    case 0: {
      json data = alert["Data"];
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < changes; ++i) {
        auto it = data.begin();
        std::advance(it, static_cast<long>(rng() % data.size()));
        if (rng() % 3 == 0) {
          data.erase(it);
          if (data.empty()) break;
        } else {
          *it = values[rng() % values.size()];
        }
      }
      json frame = alert;
      frame["Data"] = std::move(data);
      return frame.dump();
    }
    case 1: {
      const std::string whole = alert.dump();
      return whole.substr(0, rng() % whole.size());
    }
    case 2: {
      const std::string alphabet = "{}[]\":,0123456789aeflnrstuTyp_ \\\xc3\xa9\xff";
      std::string noise;
      const std::size_t n = rng() % 60;
      for (std::size_t i = 0; i < n; ++i) noise += alphabet[rng() % alphabet.size()];
      return noise;
    }
    default: {
      json frame = json::object();
      const int n = static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) frame[keys[rng() % keys.size()]] = values[rng() % values.size()];
      if (rng() % 2 == 0)
        frame["status"] = std::vector<std::string>{"failure", "FaIlUrE", "ok"}[rng() % 3];
      return frame.dump();
    }
  }
}

// Random frames with a fixed seed over the socket: each ends the connection with one of the texts
// above or is let pass; the cache changes only by an alert that normalises; never a crash (the
// sanitizer run checks that).
TEST_F(DhanOrderFeed, RandomFramesEndTheConnectionWithATextOrPass) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const std::string marker = seed_order(1, 50.0);
  std::vector<std::string> working;
  for (int i = 0; i < 3; ++i) working.push_back(seed_order(2, 60.0 + i));
  const std::string client_id = state_->settings().client_id;
  std::mt19937_64 rng(20261219);
  std::set<std::string> ends;
  int merged = 0;
  int passed = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Settled: no reconciliation running, so that only the frame and the marker merge.
    monotonic_->advance(1s);
    ASSERT_TRUE(eventually([&] {
      const std::size_t reads = fake_.book_reads(FakeDhanBookKind::Trades);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return synced() && reads == fake_.book_reads(FakeDhanBookKind::Trades);
    }));
    const json alert = *fake_.book().alert(working[rng() % working.size()]);
    const std::string frame = random_frame(rng, alert);
    // What the socket should make of it, by the same reading and normaliser.
    const auto message = feeds::dhan_read_order_feed_text(frame);
    std::optional<json> normalised;
    std::string end_text = message.text;
    if (!foundation::text::is_valid_utf8(frame)) end_text = "Dhan order feed failed";
    if (end_text.empty() && message.kind == feeds::DhanOrderFeedMessage::Kind::Alert) {
      auto order = normalize::dhan_normalize_order(message.data, client_id);
      if (order) {
        normalised = std::move(*order);
      } else {
        end_text = order.error();
      }
    }
    // A changed fill would disagree with the trade book; such a round is not sent.
    if (normalised && (normalised->value("filled_quantity", json(0)) != json(0) ||
                       normalised->value("status", "") == "COMPLETE")) {
      continue;
    }
    // What a reconciliation merges: the fake's rows, which stay as they are here.
    std::vector<json> rest_rows;
    for (const json& row : fake_.book().orders()) {
      if (auto order = normalize::dhan_normalize_order(row, client_id)) rest_rows.push_back(*order);
    }
    const std::size_t reconnecting = reconnecting_events();
    const std::size_t start = seen().size();
    ASSERT_EQ(fake_.order_feed().send(foundation::net::Message::text(frame)), 1u) << frame;
    // None when the frame has already ended the session.
    (void)fake_.order_feed().send_alert(marker);
    const auto marker_seen = [&] {
      for (std::size_t i = start; i < seen().size(); ++i) {
        if (seen()[i].name == "order" && seen()[i].data.value("order_id", "") == marker) return i;
      }
      return std::size_t{0};
    };
    ASSERT_TRUE(eventually([&] {
      return marker_seen() != 0 || reconnecting_events() > reconnecting;
    })) << frame;
    if (reconnecting_events() > reconnecting) {
      EXPECT_FALSE(end_text.empty()) << frame;
      EXPECT_EQ(lib::dhan_last_error(*state_), end_text) << frame;
      EXPECT_TRUE(kFrameEndTexts.contains(end_text)) << end_text;
      ends.insert(end_text);
    } else {
      EXPECT_TRUE(end_text.empty()) << frame;
    }
    // Up to the marker or the end: the frame's own "order", if it merged, and no other merge but
    // a reconciliation's of the fake's rows. Every change of the cache publishes its "order".
    std::size_t until = marker_seen();
    if (until == 0) {
      until = start;
      while (until < seen().size() && seen()[until].data != kReconnecting) ++until;
    }
    std::vector<json> orders;
    for (std::size_t i = start; i < until; ++i) {
      const auto& e = seen()[i];
      if (e.name == "order" &&
          std::find(rest_rows.begin(), rest_rows.end(), e.data) == rest_rows.end()) {
        orders.push_back(e.data);
      }
    }
    if (!end_text.empty() || !normalised) {
      EXPECT_TRUE(orders.empty()) << frame;
      if (!end_text.empty()) ASSERT_TRUE(back_after_pause());
      if (end_text.empty()) ++passed;
      continue;
    }
    ASSERT_LE(orders.size(), 1u) << frame;
    if (orders.empty()) {
      ++passed;  // dropped, as a stale update is
    } else {
      ++merged;
      EXPECT_EQ(orders[0], *normalised);
    }
  }
  EXPECT_GE(ends.size(), 3u);
  EXPECT_GT(merged, 3);
  EXPECT_GT(passed, 3);
}

TEST(DhanOrderFeedLogin, ClientIdAsTextAndMsgCodeAsANumber) {
  EXPECT_EQ(
      feeds::dhan_order_feed_login("1000000001", "tok"),
      R"({"LoginReq":{"ClientId":"1000000001","MsgCode":42,"Token":"tok"},"UserType":"SELF"})");
}

}  // namespace
}  // namespace dhan_backend::tests
