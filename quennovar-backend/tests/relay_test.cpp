// The event sockets over real loopback connections, behind the gate, with streams and snapshots
// made by the test.
#include "quennovar-backend/src/api/relay.h"

#include "desktop-gateway/src/session_gate.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace quennovar_backend::api {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using namespace std::chrono_literals;

// Used both for the gate and as the default in url(), so an ordinary connect() is let through.
const std::string kToken = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
// Uses all nine fraction digits so that the filter can be tested one nanosecond past it.
constexpr std::string_view kWatermark = "2026-01-05T10:00:00.123456789+00:00";

// Without a timestamp the ts member is left out altogether, not set to null. Passing {} as data
// gives null, so tests that need an empty object pass json::object().
nlohmann::json envelope(std::string event, nlohmann::json data, std::optional<std::string> ts) {
  nlohmann::json e = {{"event", std::move(event)}, {"data", std::move(data)}};
  if (ts) e["ts"] = *ts;
  return e;
}

// The pointer is to a const tree, so several holders can share one published event and none of
// them can change it.
adapters::Envelope shared(nlohmann::json e) {
  return std::make_shared<const nlohmann::json>(std::move(e));
}

// Runs a real server on a loopback port, with the front router wrapped in the session gate. A test
// must call serve() first, because that creates the streams, the port and the server task; the
// client helpers then run each operation to its end on the test's thread. The two tokens are
// separate: cancel_ is handed to the socket sessions and stop_ to the server, so a test can end
// the sessions while the server keeps running.
class RelayTest : public ::testing::Test {
 protected:
  // Starts serving the front router with `snapshot` as the snapshot provider.
  void serve(adapters::SnapshotProvider snapshot, std::size_t capacity = 64,
             RelayOptions relay = {}) {
    // The two receivers made here are locals and vanish when serve() returns. From then on
    // receiver_count() counts only the sessions' own subscriptions, which the tests rely on when
    // they wait for 0 or 1.
    auto [market, market_rx] = rt::broadcast::channel<adapters::Envelope>(capacity);
    auto [trading, trading_rx] = rt::broadcast::channel<adapters::Envelope>(capacity);
    // The fixture keeps its own senders so that tests can publish after the originals have been
    // handed to the router state.
    market_ = market;
    trading_ = trading;
    FrontSocketState state{market, trading, std::move(snapshot), cancel_, relay};
    net::Handler broker = [](net::Request) -> rt::Task<net::Response> {
      co_return net::Response::empty(404);
    };
    auto front = build_front_router(adapters::BrokerKind::Zerodha, broker, std::move(state));
    auto gated = net::wrap(desktop_gateway::session_gate({kToken, false}), std::move(front));
    // Port 0 lets the system pick a free port, which is then read back for the URLs.
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    // A failed assertion only leaves serve(), not the test that called it, so the later steps
    // still run, with port 0.
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = listener->port();
    server_ = rt::spawn(runtime_.executor(), net::serve(*listener, gated, {}, stop_));
  }

  void TearDown() override {
    // The stop must be requested before the join, or the join would wait for a server that has no
    // reason to finish. The handle is not valid in a test that never got a server started.
    stop_.cancel();
    if (server_.valid()) (void)runtime_.block_on(server_.join());
  }

  std::string url(std::string_view path, std::string_view token = kToken) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path) +
           "?session=" + std::string(token);
  }

  net::WebSocket connect(std::string_view path) {
    auto ws = runtime_.block_on(net::connect_websocket(url(path)));
    if (!ws) {
      // Records the failure and hands back an empty socket, so the test goes on and its first read
      // is expected to fail too.
      ADD_FAILURE() << "connect: " << ws.error().message;
      return {};
    }
    return *ws;
  }

  std::expected<net::Message, net::WsError> next_frame(const net::WebSocket& ws,
                                                       rt::Duration limit = 3s) {
    // There are two layers of failure: the outer one is the elapsed limit, reported with the text
    // "no frame", and the inner one is the socket's own error. Both reach the caller as an
    // unexpected value.
    auto r = runtime_.block_on(rt::timeout(limit, ws.receive()));
    if (!r) return std::unexpected(net::WsError{net::WsError::Kind::WriteTimeout, "no frame"});
    return *r;
  }

  // The next text frame's event envelope (null when none came).
  nlohmann::json next_event(const net::WebSocket& ws) {
    // Frames that are not text are skipped, so a test that wants to see a pong or a close must use
    // next_frame(). Each skipped frame starts a new wait, which makes the limit apply to a frame
    // and not to the whole loop.
    for (;;) {
      auto frame = next_frame(ws);
      if (!frame) {
        ADD_FAILURE() << "no event: " << frame.error().message;
        return nullptr;
      }
      if (frame->kind != net::FrameKind::Text) continue;
      auto v = foundation::json::parse(frame->data);
      if (!v) ADD_FAILURE() << "not JSON: " << frame->data;
      return v ? *v : nlohmann::json();
    }
  }

  // The result of the send is discarded, so a test must first make sure that the session is
  // subscribed, by reading a frame or by waiting for the receiver count.
  void publish(const adapters::EventSender& to, nlohmann::json e) {
    (void)to.send(shared(std::move(e)));
  }

  // Waits until the session behind `sender` has a receiver (or none, with `count` 0).
  bool wait_receivers(const adapters::EventSender& sender, std::size_t count) {
    // 300 rounds of 10 ms give a session about three seconds. Polling is needed because sessions
    // start and end in server tasks, not within the client call that caused it.
    for (int i = 0; i < 300; ++i) {
      if (sender.receiver_count() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static adapters::SnapshotProvider fixed(std::vector<nlohmann::json> market,
                                          std::vector<nlohmann::json> trading) {
    return [market, trading](std::uint8_t channel) -> rt::Task<std::vector<nlohmann::json>> {
      // The outer lambda is not a coroutine: it picks the list and passes it by value into an
      // inner one, whose frame then owns it. If the outer lambda itself were the coroutine, it
      // would reach its captures through a lambda object that may be gone when it resumes.
      return [](std::vector<nlohmann::json> list) -> rt::Task<std::vector<nlohmann::json>> {
        co_return list;
      }(channel == adapters::kMarketChannel ? market : trading);
    };
  }

  // Declared first and therefore destroyed last, after the handle, tokens and senders that are
  // used with it.
  rt::Runtime runtime_{3};
  rt::CancellationToken cancel_;
  rt::CancellationToken stop_;
  rt::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
  adapters::EventSender market_;
  adapters::EventSender trading_;
};

TEST(RelayWatermark, FirstWatermarkEnvelopeAndTheFilter) {
  const auto w = ftime::parse_rfc3339(kWatermark).value();
  // The answer must be the middle entry: the first is later in time but is another event, and the
  // third is a watermark too but comes second.
  std::vector<nlohmann::json> snapshot = {
      envelope("connection_status", {}, "2030-01-01T00:00:00Z"),
      envelope("snapshot_watermark", {}, std::string(kWatermark)),
      envelope("snapshot_watermark", {}, "2031-01-01T00:00:00Z"),
  };
  EXPECT_EQ(snapshot_watermark(snapshot), w);
  // A watermark whose time is unreadable or missing counts as no watermark at all.
  EXPECT_EQ(snapshot_watermark({envelope("snapshot_watermark", {}, "yesterday")}), std::nullopt);
  EXPECT_EQ(snapshot_watermark({envelope("snapshot_watermark", {}, std::nullopt)}), std::nullopt);
  EXPECT_EQ(snapshot_watermark({envelope("x", {}, std::string(kWatermark))}), std::nullopt);

  struct Case {
    std::string event;
    std::optional<std::string> ts;
    bool dropped;
  };
  // An event is dropped when its time is equal to or before the watermark. The fraction .12345679
  // means .123456790 and so lies 1 ns after it, while 15:30 at +05:30 is 10:00 UTC and so equal. A
  // missing or unreadable time keeps the event. The name matters as well, with exact case:
  // notification, Order and snapshot_watermark pass although they are an hour older.
  const std::vector<Case> cases = {
      {"order", std::string(kWatermark), true},
      {"order", "2026-01-05T10:00:00.12345679+00:00", false},  // 1 ns later
      {"order", "2026-01-05T15:30:00.123456789+05:30", true},  // the same instant in IST
      {"order", "2026-01-05 10:00:00.123456789Z", true},       // a blank separator
      {"position", "2026-01-05T09:00:00Z", true},
      {"sync_status", "2026-01-05T09:00:00Z", true},
      {"orders_snapshot", "2026-01-05T09:00:00Z", true},
      {"order", std::nullopt, false},
      {"order", "not a time", false},
      {"notification", "2026-01-05T09:00:00Z", false},
      {"Order", "2026-01-05T09:00:00Z", false},
      {"snapshot_watermark", "2026-01-05T09:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.ts.value_or("-"));
    EXPECT_EQ(stale_for_watermark(envelope(c.event, {}, c.ts), w), c.dropped);
    // Without a watermark nothing is stale, whatever the event or its time.
    EXPECT_FALSE(stale_for_watermark(envelope(c.event, {}, c.ts), std::nullopt));
  }
  // A timestamp that is a number is treated like an unreadable one, so the event is kept.
  nlohmann::json numeric_ts = {{"event", "order"}, {"ts", 1}};
  EXPECT_FALSE(stale_for_watermark(numeric_ts, w));
}

TEST_F(RelayTest, SnapshotWithoutItsWatermarkThenHeartbeatThenLiveEventsFiltered) {
  // Only the trading snapshot contains a watermark, which sets up the contrast with the market
  // socket at the end of the test.
  serve(fixed({envelope("connection_status", {{"connected", true}}, "2026-01-05T09:00:00Z")},
              {envelope("connection_status", {{"connected", false}}, "2026-01-05T09:00:00Z"),
               envelope("snapshot_watermark", {}, std::string(kWatermark)),
               envelope("orders_snapshot", nlohmann::json::array(), "2026-01-05T09:00:00Z")}));
  auto ws = connect("/ws/trading");
  EXPECT_EQ(next_event(ws)["event"], "connection_status");
  // Two things show here: the watermark envelope between the two events is not sent on, and the
  // snapshot's own events are not filtered, since this one is an hour older than the watermark.
  EXPECT_EQ(next_event(ws)["event"], "orders_snapshot");
  auto heartbeat = next_event(ws);
  EXPECT_EQ(heartbeat["event"], "heartbeat");
  EXPECT_EQ(heartbeat["data"], nlohmann::json::object());
  EXPECT_TRUE(ftime::parse_rfc3339(heartbeat["ts"].get<std::string>()).has_value());

  // The number goes up for each published event, delivered or not, so a gap in the received ids
  // names exactly the events that were dropped.
  int id = 0;
  auto live = [&](std::string event, std::optional<std::string> ts) {
    publish(trading_, envelope(std::move(event), {{"id", ++id}}, std::move(ts)));
  };
  live("order", std::string(kWatermark));               // 1: dropped
  live("order", "2026-01-05T10:00:00.12345679+00:00");  // 2
  live("order", std::nullopt);                          // 3
  live("order", "garbage");                             // 4
  live("position", "2026-01-05T09:59:59Z");             // 5: dropped
  live("notification", "2026-01-05T09:59:59Z");         // 6
  live("snapshot_watermark", "2026-01-05T09:59:59Z");   // 7
  live("sync_status", "2026-01-05T10:00:01Z");          // 8
  // Has no time and so passes the filter. As it is published last, reaching it proves that the
  // missing events were dropped and not merely late.
  live("end", std::nullopt);                            // 9
  std::vector<int> ids;
  for (;;) {
    auto e = next_event(ws);
    // A null means that no event came; without this exit the loop would go on waiting and failing
    // without end.
    if (e.is_null()) break;
    ids.push_back(e["data"]["id"].get<int>());
    if (e["event"] == "end") break;
  }
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4, 6, 7, 8, 9}));

  // The market socket drops nothing: its snapshot has no watermark.
  auto market = connect("/ws/market");
  EXPECT_EQ(next_event(market)["event"], "connection_status");
  EXPECT_EQ(next_event(market)["event"], "heartbeat");
  // Decades older than any watermark in the test, and of a filtered kind, yet it must arrive here.
  publish(market_, envelope("order", {{"id", 1}}, "2000-01-01T00:00:00Z"));
  EXPECT_EQ(next_event(market)["event"], "order");
}

TEST_F(RelayTest, EmptySnapshotStartsWithAHeartbeatAndHeartbeatsRepeat) {
  RelayOptions relay;
  relay.heartbeat_period = 40ms;
  serve(fixed({}, {}), 64, relay);
  // Taken before the connect: the first heartbeat can leave before the connect returns, and the
  // fourth leaves three periods after the first.
  const auto start = std::chrono::steady_clock::now();
  auto ws = connect("/ws/market");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_event(ws)["event"], "heartbeat") << i;
  // Three periods of 40 ms make 120 ms; the bound of 100 ms leaves some slack for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(RelayTest, PingsArePongedWithTheirBytesAndTextIsIgnored) {
  serve(fixed({}, {}));
  auto ws = connect("/ws/market");
  EXPECT_EQ(next_event(ws)["event"], "heartbeat");
  // The leading control byte shows that the payload is returned as raw bytes and not handled as
  // printable text.
  ASSERT_TRUE(runtime_.block_on(ws.send(net::Message::ping("\x01payload"))));
  auto pong = next_frame(ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, net::FrameKind::Pong);
  EXPECT_EQ(pong->data, "\x01payload");

  ASSERT_TRUE(runtime_.block_on(ws.send(net::Message::text("ping"))));
  ASSERT_TRUE(runtime_.block_on(ws.send(net::Message::binary("x"))));
  // Gives the session time to handle the text and binary frames, so that any answer to them would
  // be queued ahead of the tick published next.
  std::this_thread::sleep_for(50ms);
  publish(market_, envelope("tick", {{"id", 1}}, std::nullopt));
  // Reads a raw frame on purpose: next_event() would silently skip a pong, and the point is that
  // the tick is the very next thing sent.
  auto frame = next_frame(ws);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, net::FrameKind::Text);
  EXPECT_EQ(foundation::json::parse(frame->data).value()["event"], "tick");
}

TEST_F(RelayTest, ABackEndResyncIsForwardedAndEndsTheSession) {
  serve(fixed({}, {}));
  auto ws = connect("/ws/trading");
  EXPECT_EQ(next_event(ws)["event"], "heartbeat");
  publish(trading_, envelope("resync_required", nlohmann::json::object(), "2026-01-05T09:00:00Z"));
  // Published straight after the resync and must never be delivered: the frame that follows the
  // resync has to be the close.
  publish(trading_, envelope("after", nlohmann::json::object(), std::nullopt));
  EXPECT_EQ(next_event(ws)["event"], "resync_required");
  auto close = next_frame(ws);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, net::FrameKind::Close);
  // The close frame carries no status code.
  EXPECT_FALSE(close->close_code);
  EXPECT_TRUE(wait_receivers(trading_, 0));
}

TEST_F(RelayTest, AClientThatFallsBehindGetsOneResyncAndAClose) {
  // The snapshot waits until the test has overrun the stream (4 events kept).
  auto [release_tx, release_rx] = rt::watch::channel(false);
  serve(
      [release_rx](std::uint8_t) -> rt::Task<std::vector<nlohmann::json>> {
        // The receiver is passed by value, so the waiting coroutine owns it for as long as the
        // snapshot is held back.
        return [](rt::watch::Receiver<bool> rx) -> rt::Task<std::vector<nlohmann::json>> {
          // The value is read before waiting, so a release that has already happened is not
          // missed. A failed changed() also ends the loop, so the snapshot cannot hang on it.
          while (!rx.borrow_and_update()) {
            auto changed = co_await rx.changed();
            if (!changed) break;
          }
          co_return std::vector<nlohmann::json>{envelope("connection_status", {}, std::nullopt)};
        }(release_rx);
      },
      4);
  auto ws = connect("/ws/trading");
  // The receiver appears while the snapshot is still held back, so a session subscribes before its
  // snapshot is complete. The test must wait for that, or the events below could be sent before
  // anyone is counting them.
  ASSERT_TRUE(wait_receivers(trading_, 1));
  // Ten events go into a stream that keeps four, so six are lost before the session reads its
  // first one.
  for (int i = 0; i < 10; ++i) publish(trading_, envelope("order", {{"id", i}}, std::nullopt));
  release_tx.send(true);
  // The snapshot is still delivered in full. Only then does the session find the gap, and it sends
  // the resync instead of the orders left in the stream.
  EXPECT_EQ(next_event(ws)["event"], "connection_status");
  auto resync = next_event(ws);
  EXPECT_EQ(resync["event"], "resync_required");
  EXPECT_EQ(resync["data"], (nlohmann::json{{"reason", "Reconnect for a fresh snapshot"}}));
  auto close = next_frame(ws);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, net::FrameKind::Close);
  EXPECT_FALSE(next_frame(ws, 1s));  // nothing after the close
}

TEST_F(RelayTest, StoppingClosesLiveSessionsAndDropsThoseStillWaitingForTheSnapshot) {
  // Starts false so that the market session gets its snapshot at once. It is atomic because the
  // provider can run on a runtime thread while the test sets it.
  std::atomic<bool> hold{false};
  serve([&hold](std::uint8_t channel) -> rt::Task<std::vector<nlohmann::json>> {
    // Decided at the moment of the call and passed on by value, so a later change of the flag does
    // not affect a session that is already waiting.
    const bool wait = channel == adapters::kTradingChannel && hold.load();
    return [](bool wait) -> rt::Task<std::vector<nlohmann::json>> {
      if (wait) co_await rt::sleep(std::chrono::hours(1));
      co_return std::vector<nlohmann::json>{};
    }(wait);
  });
  auto live = connect("/ws/market");
  EXPECT_EQ(next_event(live)["event"], "heartbeat");
  hold = true;
  auto waiting = connect("/ws/trading");
  // Makes sure the second session has really begun before the cancel; otherwise the test could
  // pass without a waiting session.
  ASSERT_TRUE(wait_receivers(trading_, 1));

  // Only the sessions' token is cancelled. The server itself runs until TearDown, so the close
  // seen next comes from the session.
  cancel_.cancel();
  auto close = next_frame(live);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, net::FrameKind::Close);
  auto dropped = next_frame(waiting);
  // Any outcome but a close frame is accepted, so the socket may end with a receive error or stay
  // silent until the limit.
  EXPECT_FALSE(dropped && dropped->kind == net::FrameKind::Close);
  // The snapshot would sleep for an hour, so the count can only reach 0 in time if the wait is
  // abandoned.
  EXPECT_TRUE(wait_receivers(trading_, 0));
  EXPECT_TRUE(wait_receivers(market_, 0));
}

TEST_F(RelayTest, AClientLeavingReleasesItsSession) {
  serve(fixed({}, {}));
  auto ws = connect("/ws/trading");
  EXPECT_EQ(next_event(ws)["event"], "heartbeat");
  // The heartbeat has already been read, so the session is known to be subscribed and the count
  // can be checked without polling.
  EXPECT_EQ(trading_.receiver_count(), 1u);
  (void)runtime_.block_on(ws.close(net::CloseFrame{1000, "bye"}, 1s));
  EXPECT_TRUE(wait_receivers(trading_, 0));
}

TEST_F(RelayTest, TheSocketsNeedTheTokenInTheQuery) {
  serve(fixed({}, {}));
  // The empty token still sends the session parameter, only without a value.
  for (auto token : {std::string(), std::string("wrong")}) {
    auto ws = runtime_.block_on(net::connect_websocket(url("/ws/market", token)));
    ASSERT_FALSE(ws);
    // The refusal comes as an HTTP status during the handshake, so no WebSocket is ever opened.
    EXPECT_EQ(ws.error().kind, net::WsConnectError::Kind::Refused);
    EXPECT_EQ(ws.error().http_status, 401);
  }
  net::WsConnectOptions with_header;
  // The right token in a header, with no session parameter in the URL, must be refused just the
  // same: these sockets look for it in the query.
  with_header.headers.add("x-halvex-session", kToken);
  auto ws = runtime_.block_on(net::connect_websocket(
      "ws://127.0.0.1:" + std::to_string(port_) + "/ws/market", with_header));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().http_status, 401);
}

}  // namespace
}  // namespace quennovar_backend::api
