// The back end's own WebSocket routes over loopback: the greeting and snapshot order, heartbeats,
// pings, live events with their own time, a client that falls behind, and shutdown.
#include "zerodha-backend/src/websocket/server.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/server.h"
#include "zerodha-backend/tests/market/stream_test_support.h"

#include <gmock/gmock.h>

#include <limits>

namespace zerodha_backend::websocket {
namespace {

using namespace stream_testing;
namespace net = foundation::net;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the socket routes on a real loopback server. A test first adjusts `state` and `context`,
// then calls serve(), then connect(), and reads frames with next() or next_events(). The
// destructor body runs before the members are destroyed, so the logs, the runtime and the channels
// are still there while the sessions wind down.
struct SocketServerTest : ::testing::Test {
  testing::CaptureLogs logs;
  rt::Runtime runtime{2};
  // Time on this clock moves when a test calls advance(), so the 10 s heartbeat interval can be
  // crossed without waiting for it.
  std::shared_ptr<kite::ManualMonotonicClock> clock =
      std::make_shared<kite::ManualMonotonicClock>();
  app::ZerodhaState state = StreamRig::make_state();
  // `.first` keeps the sending half and lets the receiver made with it go, so receiver_count()
  // counts the sessions that have subscribed: two clients give 2.
  module_events::EnvelopeSender market = rt::broadcast::channel<module_events::Envelope>(32).first;
  module_events::EnvelopeSender trading = rt::broadcast::channel<module_events::Envelope>(32).first;
  SocketServerContext context;
  rt::CancellationToken server_stop;
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;

  SocketServerTest() {
    context.market = market;
    context.trading = trading;
    context.options.clock = clock;
  }
  ~SocketServerTest() override {
    // Every session ends on the back end's token and the server once they are gone, before the
    // runtime stops.
    state.token.cancel();
    EXPECT_TRUE(eventually([&] {
      return logs.with_message("Frontend socket disconnected").size() ==
             logs.with_message("Frontend socket connected").size();
    }));
    server_stop.cancel();
    // serve() can return early at its listener check, before anything is spawned; the handle is
    // then still the default one and there is no task to wait for.
    if (server.valid()) EXPECT_TRUE(eventually([&] { return server.is_finished(); }));
    runtime.shutdown();
  }

  // Must run before connect(), which builds its URL from `port`; until then that is 0.
  void serve() {
    lib::RouteHandlers handlers;
    add_socket_handlers(handlers, context);
    // Port 0 makes the operating system pick a free port, so tests running side by side do not
    // collide. The chosen number is read back before the listener is moved into net::serve.
    auto listener = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    port = listener->port();
    auto market_handler = *handlers.find("zerodha_market_socket_handler");
    auto trading_handler = *handlers.find("zerodha_trading_socket_handler");
    // Captures copies of both handlers and of the state, since the server task outlives this call.
    // The state copy still shares its cancellation token with the fixture: cancelling
    // `state.token` later ends the sessions. A path other than /ws/market goes to the trading
    // handler.
    net::Handler handler = [=, s = state](net::Request r) {
      return r.path() == "/ws/market" ? market_handler(s, std::move(r))
                                      : trading_handler(s, std::move(r));
    };
    server =
        rt::spawn(runtime.executor(), net::serve(std::move(*listener), handler, {}, server_stop));
  }

  // A failed connect is recorded and a default WebSocket returned, because the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  net::WebSocket connect(const std::string& path) {
    auto ws =
        runtime.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + path));
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message);
    return ws ? *ws : net::WebSocket();
  }

  // The next frame from the server, within a generous limit.
  std::expected<net::Message, net::WsError> next(const net::WebSocket& ws) {
    // Two results are nested here: the outer one says whether the 10 s ran out, the inner one what
    // the socket gave. A timeout becomes an Io error, so callers have one error type to handle.
    auto got = runtime.block_on(rt::timeout(std::chrono::seconds(10), ws.receive()));
    if (!got) return std::unexpected(net::WsError{net::WsError::Kind::Io, "timed out"});
    return *got;
  }
  // The event names of the next `n` text frames.
  std::vector<std::string> next_events(const net::WebSocket& ws, std::size_t n,
                                       std::vector<nlohmann::json>* bodies = nullptr) {
    // Frames that are not text are skipped and do not count towards `n`. If the socket ends early,
    // the names read so far are returned, so the caller's ElementsAre also shows how far the
    // sequence got. `bodies` grows in step with the names.
    std::vector<std::string> names;
    while (names.size() < n) {
      auto m = next(ws);
      if (!m) {
        ADD_FAILURE() << "socket ended: " << m.error().message;
        break;
      }
      if (m->kind != net::FrameKind::Text) continue;
      auto v = nlohmann::json::parse(m->data);
      names.push_back(v["event"]);
      if (bodies) bodies->push_back(v);
    }
    return names;
  }

  // The envelope is immutable and shared, so one object can serve several subscribers. The order
  // of its members here has no effect on the wire, as nlohmann::json sorts keys and the server's
  // writer sets its own order.
  static module_events::Envelope envelope(const std::string& event, nlohmann::json data,
                                          const std::string& ts) {
    return std::make_shared<const nlohmann::json>(
        nlohmann::json{{"data", std::move(data)}, {"event", event}, {"ts", ts}});
  }
};

TEST(EnvelopeText, KeepsTheMembersInEventDataTsOrder) {
  // nlohmann::json keeps keys sorted, which would put data before event. The writer has to place
  // the three outer members itself, while keys inside data stay sorted, a before b.
  const nlohmann::json envelope = {{"data", {{"b", 1}, {"a", "x"}}},
                                   {"event", "market_data"},
                                   {"ts", "2026-03-05T04:07:09.123456700+00:00"}};
  EXPECT_EQ(
      write_event_envelope_json(envelope),
      R"({"event":"market_data","data":{"a":"x","b":1},"ts":"2026-03-05T04:07:09.123456700+00:00"})");
  // The byte 0xFF cannot occur in UTF-8; it comes out as U+FFFD, the bytes EF BF BD, where
  // nlohmann's default dump would throw.
  EXPECT_EQ(write_event_envelope_json(nlohmann::json{{"event", "x"}, {"data", "\xff"}, {"ts", ""}}),
            "{\"event\":\"x\",\"data\":\"\xEF\xBF\xBD\",\"ts\":\"\"}");
}

TEST(EnvelopeText, NumbersAndRecordsAreWrittenAsTheHouseWriterWritesThem) {
  struct Case {
    nlohmann::json data;
    std::string text;
  };
  nlohmann::ordered_json tick;
  tick["instrument_token"] = 256265;
  tick["last_price"] = 24567.85;
  tick["mode"] = "full";
  // Exponents carry no plus sign or padding: 1e-7 and 1e16, where nlohmann's own dump gives 1e-07
  // and 1e+16. A whole double keeps its .0, so 250.0 does not turn into an integer, and NaN, which
  // JSON cannot express, becomes null.
  const std::vector<Case> cases = {
      {1e-7, "1e-7"},
      {1e16, "1e16"},
      {-1.5e-300, "-1.5e-300"},
      {250.0, "250.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {{{"small", 0.00001}, {"big", 123456789012345680.0}},
       R"({"big":1.2345678901234568e17,"small":0.00001})"},
      {foundation::json::embed_record(tick),
       R"({"instrument_token":256265,"last_price":24567.85,"mode":"full"})"},
  };
  for (const auto& c : cases) {
    const nlohmann::json envelope = {{"data", c.data}, {"event", "e"}, {"ts", "t"}};
    EXPECT_EQ(write_event_envelope_json(envelope),
              R"({"event":"e","data":)" + c.text + R"(,"ts":"t"})");
  }
}

TEST_F(SocketServerTest, TradingClientsGetStatusSnapshotHeartbeatThenLiveEvents) {
  {
    std::lock_guard lk(state.trading->mu);
    state.trading->value.synced = true;
  }
  serve();
  auto ws = connect("/ws/trading");
  std::vector<nlohmann::json> bodies;
  EXPECT_THAT(next_events(ws, 5, &bodies), ElementsAre("connection_status", "orders_snapshot",
                                                       "position", "sync_status", "heartbeat"));
  EXPECT_EQ(bodies[0]["data"], (nlohmann::json{{"connected", false}, {"status", "Disconnected"}}));
  EXPECT_EQ(bodies[3]["data"],
            (nlohmann::json{{"error", nullptr}, {"synced", true}, {"synchronizing", false}}));
  EXPECT_THAT(bodies[4]["ts"].get<std::string>(), HasSubstr("+00:00"));

  // A live event keeps its own time and is written event, data, ts.
  ASSERT_TRUE(eventually([&] {
    return trading.send(envelope("order", {{"order_id", "1"}}, "2026-01-02T03:04:05+00:00"))
        .has_value();
  }));
  auto live = next(ws);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->data,
            R"({"event":"order","data":{"order_id":"1"},"ts":"2026-01-02T03:04:05+00:00"})");

  // The next heartbeat follows 10 s after the first.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10000ms));
  clock->advance(9s);
  trading.send(envelope("position", nlohmann::json::array(), "t"));
  EXPECT_THAT(next_events(ws, 1), ElementsAre("position"));
  clock->advance(1s);
  EXPECT_THAT(next_events(ws, 1), ElementsAre("heartbeat"));
}

TEST_F(SocketServerTest, MarketClientsGetStatusAndTheMarketSnapshot) {
  state.market_connected->store(true);
  context.market_snapshot = [](app::ZerodhaState) -> rt::Task<MarketSnapshotEvents> {
    co_return MarketSnapshotEvents{{"spot_update", {{"underlying", "NIFTY"}}},
                                   {"option_chain_snapshot", {{"rows", nlohmann::json::array()}}}};
  };
  serve();
  auto ws = connect("/ws/market");
  std::vector<nlohmann::json> bodies;
  EXPECT_THAT(next_events(ws, 4, &bodies), ElementsAre("connection_status", "spot_update",
                                                       "option_chain_snapshot", "heartbeat"));
  EXPECT_EQ(bodies[0]["data"], (nlohmann::json{{"connected", true}, {"status", "Connected"}}));
  EXPECT_EQ(bodies[1]["data"], (nlohmann::json{{"underlying", "NIFTY"}}));
}

TEST_F(SocketServerTest, EveryClientOfAFeedGetsEachLiveEventInOrder) {
  serve();
  auto a = connect("/ws/market");
  auto b = connect("/ws/market");
  EXPECT_THAT(next_events(a, 2), ElementsAre("connection_status", "heartbeat"));
  EXPECT_THAT(next_events(b, 2), ElementsAre("connection_status", "heartbeat"));
  // A broadcast subscriber does not get what was sent before it subscribed, so sending waits for
  // both sessions. Three events are well below the capacity of 32, so neither client can fall
  // behind.
  ASSERT_TRUE(eventually([&] { return market.receiver_count() == 2; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(market.send(envelope("market_data", {{"i", i}}, "t")).has_value());
  }
  for (auto* ws : {&a, &b}) {
    for (int i = 0; i < 3; ++i) {
      auto m = next(*ws);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data,
                R"({"event":"market_data","data":{"i":)" + std::to_string(i) + R"(},"ts":"t"})");
    }
  }
}

TEST_F(SocketServerTest, PingsAreAnsweredAndClientTextIsIgnored) {
  serve();
  auto ws = connect("/ws/market");
  EXPECT_THAT(next_events(ws, 2), ElementsAre("connection_status", "heartbeat"));
  // The text goes out ahead of the ping, so finding the pong as the very next frame shows that the
  // text drew no answer.
  ASSERT_TRUE(ws.try_send(net::Message::text("hello")).has_value());
  ASSERT_TRUE(ws.try_send(net::Message::ping("abc")).has_value());
  auto pong = next(ws);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, net::FrameKind::Pong);
  EXPECT_EQ(pong->data, "abc");
  // Still streaming.
  ASSERT_TRUE(market.send(envelope("market_data", {{"instrument_token", 1}}, "t")).has_value());
  EXPECT_THAT(next_events(ws, 1), ElementsAre("market_data"));
}

TEST_F(SocketServerTest, AClientThatFallsBehindIsToldToResyncAndCutOff) {
  // The snapshot waits until the stream has overrun the session's backlog.
  auto [release_tx, release_rx] = rt::oneshot::channel<bool>();
  auto gate = std::make_shared<rt::oneshot::Receiver<bool>>(std::move(release_rx));
  // The channel holds 4 events. Ten are sent while the snapshot is held at the gate, so the oldest
  // 10 - 4 = 6 are lost to the session, which is the "6" expected in the log. That count relies on
  // the session having subscribed before the first send.
  context.market = rt::broadcast::channel<module_events::Envelope>(4).first;
  context.market_snapshot = [gate](app::ZerodhaState) -> rt::Task<MarketSnapshotEvents> {
    (void)co_await gate->recv();
    co_return MarketSnapshotEvents{};
  };
  serve();
  auto ws = connect("/ws/market");
  EXPECT_THAT(next_events(ws, 1), ElementsAre("connection_status"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(context.market.send(envelope("market_data", {{"i", i}}, "t")).has_value());
  }
  release_tx.send(true);

  std::vector<std::string> names;
  std::vector<nlohmann::json> bodies;
  std::optional<net::Message> close;
  for (;;) {
    auto m = next(ws);
    if (!m) break;
    if (m->kind == net::FrameKind::Close) {
      close = *m;
      break;
    }
    if (m->kind != net::FrameKind::Text) continue;
    auto v = nlohmann::json::parse(m->data);
    names.push_back(v["event"]);
    bodies.push_back(v);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "resync_required");
  EXPECT_EQ(bodies.back()["data"],
            (nlohmann::json{{"reason", "Client fell behind; reconnect for a fresh snapshot"}}));
  // Four events are still in the channel, yet none is forwarded: the gap ends the stream before a
  // later event could reach the client.
  EXPECT_EQ(std::count(names.begin(), names.end(), "market_data"), 0);
  ASSERT_TRUE(close.has_value());
  EXPECT_FALSE(close->close_code.has_value());

  ASSERT_TRUE(
      eventually([&] { return !logs.with_message("Frontend socket disconnected").empty(); }));
  EXPECT_EQ(logs.with_message("Frontend stream fell behind; snapshot reconnect required")
                .at(0)
                .field("skipped"),
            "6");
  const auto end = logs.with_message("Frontend socket disconnected").at(0);
  EXPECT_EQ(end.field("reason"), "client_lagged");
  EXPECT_EQ(end.field("feed"), "market");
  EXPECT_EQ(end.field("broker_connected"), "false");
}

TEST_F(SocketServerTest, ShutdownSendsACloseFrame) {
  serve();
  auto ws = connect("/ws/trading");
  EXPECT_THAT(next_events(ws, 5), ElementsAre("connection_status", "orders_snapshot", "position",
                                              "sync_status", "heartbeat"));
  // A sleeper on the clock shows that the session is past its greeting and waiting. The clock is
  // not advanced afterwards, so no second heartbeat can come before the close frame.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10000ms));
  state.token.cancel();
  auto m = next(ws);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, net::FrameKind::Close);
  ASSERT_TRUE(
      eventually([&] { return !logs.with_message("Frontend socket disconnected").empty(); }));
  EXPECT_EQ(logs.with_message("Frontend socket disconnected")[0].field("reason"), "shutdown");
  EXPECT_EQ(logs.with_message("Frontend socket connected")[0].field("feed"), "trading");
}

TEST_F(SocketServerTest, AClientCloseEndsTheSession) {
  serve();
  auto ws = connect("/ws/market");
  EXPECT_THAT(next_events(ws, 2), ElementsAre("connection_status", "heartbeat"));
  (void)runtime.block_on(ws.close(net::CloseFrame(1000), std::chrono::seconds(1)));
  // The log record may be written after the client has finished closing, so it is awaited before
  // being indexed. The fixture cancels its token later, in the destructor, so shutdown cannot be
  // the reason found here.
  ASSERT_TRUE(
      eventually([&] { return !logs.with_message("Frontend socket disconnected").empty(); }));
  EXPECT_EQ(logs.with_message("Frontend socket disconnected")[0].field("reason"), "client_closed");
}

}  // namespace
}  // namespace zerodha_backend::websocket
