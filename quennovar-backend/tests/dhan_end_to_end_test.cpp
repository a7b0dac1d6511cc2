// A saved Dhan account behind the front door, against the fake Dhan over real sockets: the
// back end signs in by itself, the session and the market status show it, prices reach
// /ws/market and come back by themselves after the feed drops, the order feed keeps the trading
// page true through an outage of its own, and the stop ends it.
#include "quennovar-backend/src/adapters/dhan.h"

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/local_server.h"
#include "quennovar-backend/tests/eventually.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2";

using tests::eventually;

class DhanEndToEndTest : public ::testing::Test {
 protected:
  DhanEndToEndTest()
      : dir_(fs::temp_directory_path() /
             ("dhan-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~DhanEndToEndTest() override {
    trading_.reset();
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(rt::timeout(10s, run_.join()));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start() {
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    const auto a = dhan_.account();
    auto s = dhan_backend::lib::dhan_config_from_credentials(a.client_id, a.pin, a.totp_secret,
                                                             dir_ / "dhan")
                 .value();
    s.login_url = dhan_.login_url();
    s.rest_base_url = dhan_.rest_base_url();
    s.scrip_master_url = dhan_.scrip_master_url();
    s.order_update_url = dhan_.order_feed_url();
    s.market_feed_url = dhan_.market_feed_url();
    run_ = rt::spawn(runtime_.executor(), api::run_local_server(*listener, kToken,
                                                                make_dhan_adapter(std::move(s),
                                                                                  [this](bool ok) {
                                                                                    if (ok)
                                                                                      ++signed_in_;
                                                                                  }),
                                                                cancel_));
  }

  json get(std::string path) {
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path);
    request.header("x-halvex-session", kToken);
    request.timeout = 5s;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) return nullptr;
    auto v = foundation::json::parse(r->body);
    return v ? *v : json();
  }

  // The trading socket of the front door, and the next event on it that `match` accepts (null
  // after `limit`).
  void open_trading_socket() {
    auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                       "/ws/trading?session=" + kToken));
    ASSERT_TRUE(ws) << ws.error().message;
    trading_.emplace(std::move(*ws));
  }
  json next_event(const std::function<bool(const json&)>& match,
                  std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = runtime_.block_on(rt::timeout(500ms, trading_->receive()));
      if (!frame || !*frame || (*frame)->kind != net::FrameKind::Text) continue;
      auto event = foundation::json::parse((*frame)->data);
      if (event && match(*event)) return *event;
    }
    return nullptr;
  }
  bool trading_connected() { return get("/api/trading/health").value("connected", false); }
  // Started, the trading health connected, and the trading socket subscribed: its first event (the
  // snapshot, or the next reconciliation's) shows it.
  void start_trading() {
    start();
    ASSERT_TRUE(eventually([&] { return trading_connected(); }, 15s));
    ASSERT_NO_FATAL_FAILURE(open_trading_socket());
    ASSERT_FALSE(next_event([](const json&) { return true; }, 12s).is_null());
  }
  net::WebSocket market_stream() {
    auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                       "/ws/market?session=" + kToken));
    EXPECT_TRUE(ws.has_value());
    return ws ? std::move(*ws) : net::WebSocket();
  }

  // The next event of `ws` named `name` whose data `match` accepts, within `limit`; null when
  // none came. `passed` sees every other envelope on the way.
  json next_event(const net::WebSocket& ws, std::string_view name,
                  const std::function<bool(const json&)>& match, std::chrono::milliseconds limit,
                  const std::function<void(const json&)>& passed = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto frame = runtime_.block_on(ws.receive_until(until));
      if (!frame) return nullptr;
      if (frame->kind != net::FrameKind::Text) continue;
      auto env = foundation::json::parse(frame->data);
      if (!env) continue;
      if ((*env)["event"] == name && match((*env)["data"])) return (*env)["data"];
      if (passed) passed(*env);
    }
  }

  // A NIFTY ticker packet at `price` to every market session.
  void push_nifty(float price) {
    namespace feed = testing::fakes::dhan::feed;
    dhan_.market_feed().push_binary(feed::ticker_packet({feed::kTickerCode, 0, 13, price, 0}));
  }

  fs::path dir_;
  testing::fakes::dhan::FakeDhan dhan_;
  rt::Runtime runtime_{3};
  net::HttpClient client_ = net::HttpClient::create().value();
  rt::CancellationToken cancel_;
  rt::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
  std::atomic<int> signed_in_{0};
  // After the runtime: a socket must not outlive the runtime it runs on.
  std::optional<net::WebSocket> trading_;
};

TEST_F(DhanEndToEndTest, TheBackEndSignsInByItselfAndTheStopEndsIt) {
  start();
  ASSERT_TRUE(
      eventually([&] { return get("/api/market/status").value("instrument_count", 0) > 0; }));
  const json session = get("/api/session");
  EXPECT_EQ(session["success"], true);
  EXPECT_EQ(session["broker"], "dhan");
  EXPECT_EQ(session["logged_in"], true);
  EXPECT_EQ(session["user_id"], dhan_.account().client_id);
  EXPECT_EQ(get("/api/market/status")["instrument_count"], 1000);
  EXPECT_GE(signed_in_.load(), 1);
  EXPECT_EQ(dhan_.logins(), 1u);

  cancel_.cancel();
  auto ended = runtime_.block_on(rt::timeout(10s, run_.join()));
  EXPECT_TRUE(ended.has_value()) << "the front door did not stop within its deadline";
}

bool lists_complete(const json& event, const std::string& id) {
  if (event.value("event", "") != "orders_snapshot") return false;
  for (const auto& order : event["data"]) {
    if (order.value("order_id", "") == id && order.value("status", "") == "COMPLETE") return true;
  }
  return false;
}

TEST_F(DhanEndToEndTest, AFillDuringAnOrderFeedOutageReachesThePageAfterTheReconnect) {
  ASSERT_NO_FATAL_FAILURE(start_trading());
  const json health = get("/api/trading/health");
  EXPECT_EQ(health["snapshot_mode"], "stream");
  testing::fakes::dhan::FakeDhanOrderSeed seed;
  seed.quantity = 5;
  seed.price = 99.5;
  const std::string id = dhan_.book().seed(seed);

  // The feed drops and is refused for a while; the order fills meanwhile and no alert can come.
  dhan_.order_feed().refuse_for(2s);
  dhan_.order_feed().drop();
  const json lost = next_event([](const json& e) {
    return e.value("event", "") == "connection_status" &&
           e["data"].value("connected", true) == false;
  });
  ASSERT_FALSE(lost.is_null());
  EXPECT_EQ(lost["data"]["status"], "Reconnecting to Dhan order feed");
  ASSERT_TRUE(dhan_.book().fill(id));
  EXPECT_EQ(dhan_.order_feed().send_alert(id), 0u);
  EXPECT_FALSE(trading_connected());

  // It comes back by itself, and the reconciliation at the reconnect shows the fill.
  const json snapshot = next_event([&](const json& e) { return lists_complete(e, id); }, 15s);
  ASSERT_FALSE(snapshot.is_null());
  EXPECT_EQ(dhan_.order_feed().accepted_logins(), 2u);
  const json position =
      next_event([](const json& e) { return e.value("event", "") == "position"; });
  ASSERT_FALSE(position.is_null());
  EXPECT_EQ(position["data"]["positions"][0]["net_qty"], 5);
  const json status =
      next_event([](const json& e) { return e.value("event", "") == "sync_status"; });
  EXPECT_EQ(status["data"], (json{{"error", ""}, {"synced", true}, {"synchronizing", false}}));
  EXPECT_TRUE(eventually([&] { return trading_connected(); }, 5s));

  // With the feed up, a fill reaches the page as an "order" event before any reconciliation's.
  const std::string second = dhan_.book().seed(seed);
  ASSERT_TRUE(dhan_.book().fill(second));
  ASSERT_EQ(dhan_.order_feed().send_alert(second), 1u);
  const json first = next_event([&](const json& e) {
    const std::string name = e.value("event", "");
    if (name == "order") return e["data"].value("order_id", "") == second;
    if (name != "orders_snapshot") return false;
    for (const auto& order : e["data"]) {
      if (order.value("order_id", "") == second) return true;
    }
    return false;
  });
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["event"], "order");
  EXPECT_EQ(first["data"]["order_id"], second);
  EXPECT_EQ(first["data"]["status"], "COMPLETE");
  EXPECT_FALSE(next_event([&](const json& e) { return lists_complete(e, second); }).is_null());
}

// A fill makes the positions doubtful: the trading health (the page's order gate) reads not
// connected until the reconciliation the fill asked for has confirmed them.
TEST_F(DhanEndToEndTest, AFillClosesTheGateUntilTheNextReconciliationConfirmsThePositions) {
  ASSERT_NO_FATAL_FAILURE(start_trading());
  testing::fakes::dhan::FakeDhanOrderSeed seed;
  seed.quantity = 3;
  seed.price = 101.0;
  const std::string id = dhan_.book().seed(seed);

  dhan_.delay_book(testing::fakes::dhan::FakeDhanBookKind::Trades, 1500ms);
  ASSERT_TRUE(dhan_.book().fill(id));
  ASSERT_EQ(dhan_.order_feed().send_alert(id), 1u);
  const json order = next_event([&](const json& e) {
    return e.value("event", "") == "order" && e["data"].value("order_id", "") == id &&
           e["data"].value("status", "") == "COMPLETE";
  });
  ASSERT_FALSE(order.is_null());
  const json doubtful =
      next_event([](const json& e) { return e.value("event", "") == "sync_status"; });
  EXPECT_EQ(doubtful["data"],
            (json{{"error", "Waiting for Dhan positions to reflect executed fills"},
                  {"synced", false},
                  {"synchronizing", true}}));
  // Closed while the trade book is on its way.
  const json closed = get("/api/trading/health");
  EXPECT_EQ(closed["connected"], false);
  EXPECT_EQ(closed["synced"], false);

  const json position =
      next_event([](const json& e) { return e.value("event", "") == "position"; }, 15s);
  ASSERT_FALSE(position.is_null());
  EXPECT_EQ(position["data"]["positions"][0]["net_qty"], 3);
  const json confirmed =
      next_event([](const json& e) { return e.value("event", "") == "sync_status"; });
  EXPECT_EQ(confirmed["data"], (json{{"error", ""}, {"synced", true}, {"synchronizing", false}}));
  const json open = get("/api/trading/health");
  EXPECT_EQ(open["connected"], true);
  EXPECT_EQ(open["synced"], true);
}

TEST_F(DhanEndToEndTest, PricesComeBackByThemselvesAfterTheFeedDrops) {
  start();
  auto& feed = dhan_.market_feed();
  ASSERT_TRUE(eventually([&] {
    const auto s = feed.subscribed();
    return s.size() == 1 && s[0].size() > 6;
  }));
  const auto subscribed = feed.subscribed().at(0);
  auto ws = market_stream();
  auto priced = [](double p) { return [p](const json& d) { return d.value("price", 0.0) == p; }; };
  // The stream's subscription to the hub may land just after the upgrade, so the first price is
  // pushed until the stream shows it.
  bool priced_first = false;
  for (int i = 0; i < 10 && !priced_first; ++i) {
    push_nifty(22100.0F);
    priced_first = !next_event(ws, "market_data", priced(22100.0), 500ms).is_null();
  }
  EXPECT_TRUE(priced_first);

  feed.drop();
  const json note = next_event(
      ws, "notification", [](const json&) { return true; }, 5s);
  EXPECT_EQ(note, json({{"message", "Dhan market socket closed"}, {"type", "error"}}));
  const json away = next_event(
      ws, "connection_status", [](const json&) { return true; }, 5s);
  EXPECT_EQ(away, json({{"connected", false}, {"status", "Reconnecting to Dhan market feed"}}));

  // No sign-in and no action: the feed is back after its pause, with the whole subscription.
  const auto dropped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(feed.wait_for_sessions(2, 5s));
  ASSERT_TRUE(feed.wait_for_subscribed(subscribed.size(), 2s));
  EXPECT_EQ(feed.subscribed().at(0), subscribed);
  push_nifty(22200.0F);
  // The frame's ticks first, then the news that the feed is live again.
  bool priced_again = false;
  const json back = next_event(
      ws, "connection_status", [&](const json&) { return true; }, 5s,
      [&](const json& env) {
        priced_again = priced_again || (env["event"] == "market_data" &&
                                        env["data"].value("price", 0.0) == 22200.0);
      });
  EXPECT_EQ(back, json({{"connected", true}, {"status", "Connected"}}));
  EXPECT_TRUE(priced_again);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 5s);
  EXPECT_EQ(get("/api/market/status")["ws_connected"], true);
  EXPECT_EQ(dhan_.logins(), 1u);
}

}  // namespace
}  // namespace quennovar_backend::adapters
