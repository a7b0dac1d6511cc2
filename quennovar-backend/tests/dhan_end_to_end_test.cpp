// A saved Dhan account behind the front door, against the fake Dhan over real sockets: the
// back end signs in by itself, the session and the market status show it, prices reach
// /ws/market and come back by themselves after the feed drops, and the stop ends it.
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
  push_nifty(22100.0F);
  EXPECT_FALSE(next_event(ws, "market_data", priced(22100.0), 5s).is_null());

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
