// The Kotak router's own WebSocket routes, served on a test listener over a real start.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
namespace me = revud_iri_diradad::module_events;
using nlohmann::json;

class KotakSocketTest : public KotakBackendTest {
 protected:
  void serve(KotakBrokerRuntime& r) {
    auto listener = net::Listener::bind(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = rt::spawn(rt_.executor(), net::serve(*listener, r.router, {}, stop_));
  }
  ~KotakSocketTest() override {
    stop_.cancel();
    (void)rt_.block_on(rt::timeout(5s, server_.join()));
  }
  net::WebSocket open(std::string_view path) {
    auto ws = rt_.block_on(
        net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) + std::string(path)));
    if (!ws) ADD_FAILURE() << ws.error().message;
    return ws ? *ws : net::WebSocket();
  }
  // The next text message as JSON, or null after `limit`.
  json next(const net::WebSocket& ws, std::chrono::milliseconds limit = 2000ms) {
    for (;;) {
      auto m = rt_.block_on(rt::timeout(limit, ws.receive()));
      if (!m || !*m) return nullptr;
      if ((*m)->kind != net::FrameKind::Text) continue;
      return foundation::json::parse((*m)->data).value();
    }
  }
  json next_event(const net::WebSocket& ws) {
    for (;;) {
      auto j = next(ws);
      if (j.is_null() || j["event"] != "ping") return j;
    }
  }

  rt::CancellationToken stop_;
  rt::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
};

TEST_F(KotakSocketTest, MarketSocketGreetsPingsAndForwardsEventsAsPublished) {
  auto& r = started(config());
  serve(r);
  auto ws = open("/ws/market");
  auto greeting = next(ws);
  EXPECT_EQ(greeting["event"], "status");
  EXPECT_EQ(greeting["data"], (json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(greeting["ts"], "2026-03-05T04:00:00+00:00");
  const auto first_ping_at = std::chrono::steady_clock::now();
  auto ping = next(ws);
  EXPECT_EQ(ping,
            (json{{"event", "ping"}, {"data", nullptr}, {"ts", "2026-03-05T04:00:00+00:00"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - first_ping_at, 150ms);  // at once

  // Published on the market channel: forwarded as they are, not as the relays shape them.
  const json order = {{"ordSt", "open"}};  // not a report the normaliser could use
  const json snapshot = {{"positions", {{{"exchange_segment", "nse_fo"}}}}};
  ASSERT_TRUE(eventually([&] { return r.state->market_events.receiver_count() == 2; }));
  auto a = me::kotak_event_message("order", order);
  auto b = me::kotak_event_message("position_snapshot", snapshot);
  (void)r.state->market_events.send(a);
  (void)r.state->market_events.send(b);
  EXPECT_EQ(next_event(ws), me::kotak_event_json(*a));
  EXPECT_EQ(next_event(ws), me::kotak_event_json(*b));

  // Then a ping every period (200 ms here).
  auto second = next(ws, 1000ms);
  auto third = next(ws, 1000ms);
  const auto begun = std::chrono::steady_clock::now();
  auto fourth = next(ws, 1000ms);
  EXPECT_EQ(second["event"], "ping");
  EXPECT_EQ(third["event"], "ping");
  EXPECT_EQ(fourth["event"], "ping");
  EXPECT_GT(std::chrono::steady_clock::now() - begun, 120ms);
}

TEST_F(KotakSocketTest, MarketSocketSendsTheSelectedChainAfterItsGreeting) {
  auto& r = started(config());
  r.state->market->kotak_install_registry(revud_iri_diradad::market::registry::kotak_build_registry(
      chain_fixture::chain_rows({22500})));
  r.state->market->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  serve(r);
  auto ws = open("/ws/market");
  EXPECT_EQ(next(ws)["event"], "status");
  auto chain = next(ws);
  EXPECT_EQ(chain["event"], "option_chain_snapshot");
  EXPECT_EQ(chain["data"]["expiry"], "27MAR2025");
  EXPECT_EQ(next(ws)["event"], "ping");
}

TEST_F(KotakSocketTest, TradingSocketIgnoresClientTextAndEndsOnItsClose) {
  auto& r = started(config());
  serve(r);
  auto ws = open("/ws/trading");
  EXPECT_EQ(next(ws)["event"], "status");
  EXPECT_EQ(next(ws)["event"], "ping");  // no chain snapshot on the trading socket
  ASSERT_TRUE(rt_.block_on(ws.send(net::Message::text("{\"event\":\"subscribe\"}"))));
  ASSERT_TRUE(rt_.block_on(ws.send(net::Message::text("not json"))));
  ASSERT_TRUE(eventually([&] { return r.state->trading_events.receiver_count() == 2; }));
  auto e = me::kotak_event_message("position", json{{"x", 1}});
  (void)r.state->trading_events.send(e);
  EXPECT_EQ(next_event(ws), me::kotak_event_json(*e));  // a "position" is not dropped here

  (void)rt_.block_on(ws.close(net::CloseFrame(1000), 1s));
  // The connection's subscription goes with it; the relay's stays.
  EXPECT_TRUE(eventually([&] { return r.state->trading_events.receiver_count() == 1; }));
}

TEST_F(KotakSocketTest, LaggingClientLosesEventsWithoutAMessage) {
  auto& r = started(config());
  serve(r);
  auto ws = open("/ws/market");
  EXPECT_EQ(next(ws)["event"], "status");
  ASSERT_TRUE(eventually([&] { return r.state->market_events.receiver_count() == 2; }));
  // The client reads nothing while large events stall the connection's writes, then far more
  // small ones than the channel keeps are published.
  const std::string filler(64 * 1024, 'x');
  constexpr int kLarge = 1000;
  const int total = kLarge + static_cast<int>(me::kModuleChannelCapacity) + 2000;
  for (int i = 0; i < total; ++i) {
    (void)r.state->market_events.send(me::kotak_event_message(
        "tick", i < kLarge ? json{{"i", i}, {"filler", filler}} : json{{"i", i}}));
  }
  // Everything that arrives is a ping or a tick, in publication order; the connection lives.
  // The channel kept only the newest events: some were lost in between.
  int last = -1;
  int received = 0;
  for (;;) {
    auto j = next(ws, 500ms);
    if (j.is_null()) break;
    if (j["event"] == "ping") continue;
    ASSERT_EQ(j["event"], "tick");
    EXPECT_GT(j["data"]["i"].get<int>(), last);
    last = j["data"]["i"].get<int>();
    ++received;
    if (last == total - 1) break;
  }
  EXPECT_EQ(last, total - 1);
  EXPECT_LT(received, total);
  EXPECT_TRUE(ws.is_open());
  // The stalled writes kept the connection from reading the channel until the client read, so
  // the loss is noticed (and logged) only then.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : logs_->events())
          if (e.message == "websocket receiver lagged") return true;
        return false;
      },
      5000ms));
  for (auto& e : logs_->events()) {
    if (e.message != "websocket receiver lagged") continue;
    EXPECT_EQ(e.level, flog::Level::Debug);
    EXPECT_EQ(e.target, "revud_iri_diradad::websocket::server");
    EXPECT_GT(std::stoll(e.field("skipped").value_or("0")), 0);
  }
}

}  // namespace
