#include "foundation/src/net/websocket.h"
#include "foundation/src/net/router.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/tests/net/test_support.h"
#include "testing/fakes/fake_server.h"

#include <atomic>
#include <future>

namespace foundation::net {
namespace {

using namespace test;
using ::testing::fakes::FakeReply;
using ::testing::fakes::FakeServer;
using ::testing::fakes::FakeSocketScript;

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocket connect(const std::string& url, WsConnectOptions o = {}) {
    auto ws = rt.block_on(connect_websocket(url, std::move(o)));
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message);
    return ws ? *ws : WebSocket();
  }
  std::expected<Message, WsError> receive(const WebSocket& ws) {
    return rt.block_on([](WebSocket ws) -> Task<std::expected<Message, WsError>> {
      auto r = co_await runtime::timeout(5s, ws.receive());
      if (!r) co_return std::unexpected(WsError{WsError::Kind::Io, "test: nothing within 5 s"});
      co_return *r;
    }(ws));
  }
  runtime::Runtime rt{4};
};

// An echo route: text and binary frames come back; "close" makes the server close with a code.
Router echo_router(std::vector<Message>* seen = nullptr, std::mutex* mu = nullptr) {
  Router r;
  r.get("/ws/echo", websocket_route([seen, mu](Request req, WebSocket ws) -> Task<void> {
          EXPECT_EQ(req.matched_route, "/ws/echo");
          for (;;) {
            auto m = co_await ws.receive();
            if (!m) co_return;
            if (seen) {
              std::lock_guard lk(*mu);
              seen->push_back(*m);
            }
            if (m->kind == FrameKind::Text && m->data == "close") {
              (void)co_await ws.close(CloseFrame{4000, "done"}, 1s);
              co_return;
            }
            if (m->kind == FrameKind::Text || m->kind == FrameKind::Binary) {
              auto sent = co_await ws.send(*m, 1s);
              if (!sent) co_return;
            }
          }
        }));
  return r;
}

TEST_F(WebSocketTest, EchoPingAndCloseOverTheServer) {
  std::vector<Message> seen;
  std::mutex mu;
  ServerUnderTest server(rt, echo_router(&seen, &mu).handler());
  auto ws = connect(server.ws_url("/ws/echo"));
  ASSERT_TRUE(ws.is_open());

  ASSERT_TRUE(ws.try_send(Message::text("hello")));
  EXPECT_EQ(receive(ws), Message::text("hello"));
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(rt.block_on(ws.send(Message::binary(bytes))));
  EXPECT_EQ(receive(ws), Message::binary(bytes));

  // The server's session answers the ping itself and still shows it to the handler.
  ASSERT_TRUE(ws.try_send(Message::ping("abc")));
  EXPECT_EQ(receive(ws), Message::pong("abc"));

  ASSERT_TRUE(ws.try_send(Message::text("close")));
  auto closing = receive(ws);
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->kind, FrameKind::Close);
  EXPECT_EQ(closing->close_code, 4000);
  EXPECT_EQ(closing->data, "done");
  auto after = receive(ws);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, WsError::Kind::Closed);
  EXPECT_FALSE(ws.try_send(Message::text("late")).has_value());

  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2], Message::ping("abc"));
}

TEST_F(WebSocketTest, NonUpgradeRequestIsRefusedBeforeTheHandler) {
  std::atomic<bool> ran{false};
  Router r;
  r.get("/ws/x", websocket_route([&](Request, WebSocket) -> Task<void> {
          ran = true;
          co_return;
        }));
  ServerUnderTest server(rt, r.handler());
  auto client = direct_client();
  auto res = rt.block_on(client.send(HttpRequest::get(server.url("/ws/x"))));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Expected a WebSocket upgrade request");
  EXPECT_FALSE(ran);
}

TEST_F(WebSocketTest, LayerCanRefuseTheUpgrade) {
  Router r = echo_router();
  r.layer([](Request req, Handler next) -> Task<Response> {
    if (!req.headers.contains("X-Allowed")) co_return Response::empty(403);
    co_return co_await next(std::move(req));
  });
  ServerUnderTest server(rt, r.handler());
  auto refused = rt.block_on(connect_websocket(server.ws_url("/ws/echo")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WsConnectError::Kind::Refused);
  EXPECT_EQ(refused.error().http_status, 403);
  WsConnectOptions o;
  o.headers.add("X-Allowed", "1");
  auto ws = connect(server.ws_url("/ws/echo"), o);
  ASSERT_TRUE(ws.try_send(Message::text("x")));
  EXPECT_EQ(receive(ws), Message::text("x"));
}

// A publisher fans out to a fast and a slow client: the slow one (it never reads) is cut off,
// the publisher never waits, and the fast one gets every frame.
TEST_F(WebSocketTest, SlowReaderIsCutOffWithoutBlockingThePublisher) {
  std::mutex mu;
  std::vector<WebSocket> sessions;
  Router r;
  WsOptions opts;
  opts.max_queued_messages = 32;
  r.get("/ws/feed", websocket_route(
                        [&](Request, WebSocket ws) -> Task<void> {
                          {
                            std::lock_guard lk(mu);
                            sessions.push_back(ws);
                          }
                          for (;;) {
                            auto m = co_await ws.receive();
                            if (!m) co_return;
                          }
                        },
                        opts));
  ServerUnderTest server(rt, r.handler());
  WsConnectOptions slow_opts;
  slow_opts.session.inbox_messages = 2;  // stops reading from the socket almost at once
  auto slow = connect(server.ws_url("/ws/feed"), slow_opts);
  auto fast = connect(server.ws_url("/ws/feed"));
  while (true) {
    std::lock_guard lk(mu);
    if (sessions.size() == 2) break;
  }
  constexpr int kFrames = 400;
  std::atomic<int> fast_got{0};
  auto reader = runtime::spawn(rt.executor(), [&]() -> Task<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto m = co_await fast.receive();
      if (!m) co_return;
      ++fast_got;
    }
  });

  const std::string payload(64 * 1024, 'p');
  std::vector<std::optional<WsError>> failures(2);
  const auto t0 = std::chrono::steady_clock::now();
  double longest_call = 0;
  for (int i = 0; i < kFrames; ++i) {
    for (std::size_t s = 0; s < 2; ++s) {
      const auto c0 = std::chrono::steady_clock::now();
      auto sent = sessions[s].try_send(Message::binary(payload));
      longest_call = std::max(longest_call, seconds_since(c0));
      if (!sent && !failures[s]) failures[s] = sent.error();
    }
    // Pace the publisher a little so that the fast reader keeps up.
    if (i % 4 == 3) std::this_thread::sleep_for(2ms);
  }
  // Blocking would mean waiting for the stalled peer (the 30 s write limit); a loaded machine may
  // still preempt a call for a while, and stretch the whole loop (3 s seen under the sanitizer
  // beside a parallel build), so the bounds stand far below that limit, not near the loop's own
  // time.
  EXPECT_LT(longest_call, 0.5);
  EXPECT_LT(seconds_since(t0), 15.0);
  (void)rt.block_on(reader.join());
  // Which session is the slow one depends on accept order; exactly one was cut off.
  const bool first_cut = failures[0].has_value();
  ASSERT_NE(first_cut, failures[1].has_value());
  const auto& cut = first_cut ? failures[0] : failures[1];
  EXPECT_EQ(cut->kind, WsError::Kind::SlowConsumer);
  EXPECT_EQ(fast_got.load(), kFrames);
  EXPECT_EQ(sessions[first_cut ? 0 : 1].end_reason()->kind, WsError::Kind::SlowConsumer);
  // The slow client finds its connection gone once it drains what it had.
  for (;;) {
    auto m = receive(slow);
    if (!m) {
      EXPECT_NE(m.error().message, "test: nothing within 5 s");
      break;
    }
  }
}

// Every limit tears down a connection whose peer stopped reading, all kept by the session's one
// deadline timer: a send's own limit, the frame write limit when frames are only queued
// (try_send), and a send's limit while its frame waits behind a frame that has none.
TEST_F(WebSocketTest, WriteLimitTearsDownAStuckConnection) {
  enum class Push { LimitedSends, QueuedOnly, LimitedBehindUnlimited };
  for (Push push : {Push::LimitedSends, Push::QueuedOnly, Push::LimitedBehindUnlimited}) {
    SCOPED_TRACE(static_cast<int>(push));
    std::promise<std::pair<WsError, double>> outcome;
    WsOptions opts;
    if (push == Push::QueuedOnly) opts.write_timeout = 300ms;
    Router r;
    r.get("/ws/push", websocket_route(
                          [&outcome, push](Request, WebSocket ws) -> Task<void> {
                            const std::string big(256 * 1024, 'b');
                            const auto t0 = std::chrono::steady_clock::now();
                            for (;;) {
                              if (push == Push::QueuedOnly) {
                                if (!ws.is_open()) {
                                  outcome.set_value({*ws.end_reason(), seconds_since(t0)});
                                  co_return;
                                }
                                if (ws.queued() < 4) (void)ws.try_send(Message::binary(big));
                                co_await runtime::sleep(2ms);
                                continue;
                              }
                              if (push == Push::LimitedBehindUnlimited) {
                                (void)ws.try_send(Message::binary(big));
                              }
                              auto sent = co_await ws.send(Message::binary(big), 300ms);
                              if (!sent) {
                                outcome.set_value({sent.error(), seconds_since(t0)});
                                co_return;
                              }
                            }
                          },
                          opts));
    ServerUnderTest server(rt, r.handler());
    WsConnectOptions o;
    o.session.inbox_messages = 1;
    auto ws = connect(server.ws_url("/ws/push"), o);
    auto fut = outcome.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto [err, took] = fut.get();
    EXPECT_EQ(err.kind, WsError::Kind::WriteTimeout);
    EXPECT_EQ(err.message, "write timed out");
    EXPECT_LT(took, 3.0);
  }
}

// One serialized event shared by several sessions reaches each of them unchanged.
TEST_F(WebSocketTest, ASharedPayloadReachesEverySession) {
  auto text = std::make_shared<const std::string>(R"({"event":"tick","data":[1,2,3]})");
  // Each session's send outcome. The test waits for both before it ends: a client can read the
  // frame before the server's write has reported back, and ending the sessions then would fail
  // a send that did reach the peer.
  auto [sends_tx, sends_rx] = runtime::mpsc::channel<bool>(4);
  Router r;
  r.get("/ws/feed", websocket_route([text, sends = sends_tx](Request, WebSocket ws) -> Task<void> {
          auto sent = co_await ws.send(Message::shared_text(text), 10s);  // a bound, not a test
          (void)sends.try_send(sent.has_value());
          for (;;) {
            auto m = co_await ws.receive();
            if (!m) co_return;
          }
        }));
  ServerUnderTest server(rt, r.handler());
  auto a = connect(server.ws_url("/ws/feed"));
  auto b = connect(server.ws_url("/ws/feed"));
  for (auto* ws : {&a, &b}) {
    auto m = receive(*ws);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->kind, FrameKind::Text);
    EXPECT_EQ(m->data, R"({"event":"tick","data":[1,2,3]})");
    EXPECT_EQ(*m, Message::shared_text(text));
  }
  for (int i = 0; i < 2; ++i) {
    auto sent = rt.block_on(sends_rx.recv_for(5s));
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(*sent);
  }
}

TEST_F(WebSocketTest, ClientSeesTheStatusOfARefusedHandshake) {
  FakeServer fake;
  struct Case {
    int status;
    std::string body;
  } cases[] = {{401, "token expired"}, {403, "forbidden"}, {500, "oops"}};
  for (const auto& c : cases) {
    fake.on_socket("/ws/" + std::to_string(c.status),
                   FakeSocketScript{.refuse_status = c.status, .refuse_body = c.body});
  }
  for (const auto& c : cases) {
    auto r = rt.block_on(connect_websocket(fake.ws_url("/ws/" + std::to_string(c.status))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WsConnectError::Kind::Refused);
    EXPECT_EQ(r.error().http_status, c.status);
    EXPECT_EQ(r.error().body, c.body);
  }
}

TEST_F(WebSocketTest, ClientHandshakeCarriesExtraHeadersAndQuery) {
  FakeServer fake;
  fake.on_socket("/ws", FakeSocketScript{.on_open = {Message::text("welcome")}, .echo = true});
  WsConnectOptions o;
  o.headers.add("X-Kite-Version", "3");
  auto ws = connect(fake.ws_url("/ws?api_key=k&access_token=t"), o);
  EXPECT_EQ(receive(ws), Message::text("welcome"));
  ASSERT_TRUE(ws.try_send(Message::binary("bin")));
  EXPECT_EQ(receive(ws), Message::binary("bin"));
  ASSERT_TRUE(fake.wait_for_frames(1, 2s));
  EXPECT_EQ(fake.frames()[0].message, Message::binary("bin"));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target(), "/ws?api_key=k&access_token=t");
  EXPECT_EQ(reqs[0].headers.get("X-Kite-Version"), "3");
  EXPECT_EQ(reqs[0].headers.get("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_FALSE(reqs[0].headers.contains("User-Agent"));
}

TEST_F(WebSocketTest, HandshakeDeadlineAndConnectErrors) {
  FakeServer fake;
  fake.on("GET", "/ws/silent", FakeReply{.stall = true});
  WsConnectOptions o;
  o.handshake_timeout = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt.block_on(connect_websocket(fake.ws_url("/ws/silent"), o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsConnectError::Kind::Timeout);
  EXPECT_EQ(r.error().message, "WebSocket handshake timed out after 200 ms");
  EXPECT_LT(seconds_since(t0), 2.0);

  auto bad = rt.block_on(connect_websocket("http://127.0.0.1:1/x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, WsConnectError::Kind::InvalidUrl);

  WsConnectOptions h;
  h.headers.add("X-Bad", "a\r\nb");
  auto header = rt.block_on(connect_websocket(fake.ws_url("/ws"), h));
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().kind, WsConnectError::Kind::InvalidUrl);

  // A port nobody listens on (the fake's, after it is gone).
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.ws_url("/ws");
  }
  auto refused = rt.block_on(connect_websocket(closed_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WsConnectError::Kind::Connect);
}

TEST_F(WebSocketTest, TimedReceiveElapsesWithoutTakingAndTheSessionGoesOn) {
  FakeServer fake;
  fake.on_socket("/ws", FakeSocketScript{});
  auto ws = connect(fake.ws_url("/ws"));
  ASSERT_TRUE(fake.wait_for_sockets("/ws", 1, 2s));
  const auto t0 = std::chrono::steady_clock::now();
  auto none = rt.block_on(ws.receive_until(t0 + 50ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, WsError::Kind::Elapsed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(ws.is_open());
  EXPECT_EQ(fake.push("/ws", Message::text("later")), 1u);
  auto got = rt.block_on(ws.receive_until(std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Message::text("later"));
}

TEST_F(WebSocketTest, CancelledReceiveLosesNothing) {
  FakeServer fake;
  fake.on_socket("/ws", FakeSocketScript{});
  auto ws = connect(fake.ws_url("/ws"));
  ASSERT_TRUE(fake.wait_for_sockets("/ws", 1, 2s));
  auto raced = rt.block_on(runtime::race(ws.receive(), runtime::sleep(50ms)));
  EXPECT_EQ(raced.index(), 1u);  // nothing arrived: the receive was cancelled
  EXPECT_EQ(fake.push("/ws", Message::text("later")), 1u);
  EXPECT_EQ(receive(ws), Message::text("later"));

  fake.drop_sockets("/ws");
  auto gone = receive(ws);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, WsError::Kind::Closed);
}

// A peer that floods control frames at a session whose reader does not read: they count against
// the inbox, the pings are all answered all the same, and the session goes on working.
TEST_F(WebSocketTest, ControlFrameFloodStaysWithinTheInbox) {
  constexpr std::size_t kInbox = 8;
  constexpr int kFlood = 3000;
  for (const FrameKind kind : {FrameKind::Ping, FrameKind::Pong}) {
    runtime::CancellationToken go;
    std::promise<std::vector<Message>> seen_by_server;
    WsOptions server_opts;
    server_opts.inbox_messages = kInbox;
    Router r;
    r.get("/ws/lazy", websocket_route(
                          [&](Request, WebSocket ws) -> Task<void> {
                            co_await go.cancelled();  // lags until the flood is over
                            std::vector<Message> seen;
                            for (;;) {
                              auto m = co_await ws.receive();
                              if (!m) break;
                              seen.push_back(*m);
                              if (m->kind == FrameKind::Text) break;
                            }
                            (void)co_await ws.send(Message::text("bye"), 1s);
                            seen_by_server.set_value(std::move(seen));
                          },
                          server_opts));
    ServerUnderTest server(rt, r.handler());
    WsConnectOptions o;
    o.session.inbox_messages = kFlood + 16;  // the client keeps every pong it is sent
    auto ws = connect(server.ws_url("/ws/lazy"), o);
    auto flooded = rt.block_on([](WebSocket ws, FrameKind kind) -> Task<bool> {
      for (int i = 0; i < kFlood; ++i) {
        auto sent = co_await ws.send(Message(kind, "f" + std::to_string(i)));
        if (!sent) co_return false;
      }
      auto last = co_await ws.send(Message::ping("last"));
      co_return last.has_value();
    }(ws, kind));
    ASSERT_TRUE(flooded);
    // Frames are read in order: the pong of the last ping means the server read the whole flood.
    int pongs = 0;
    for (;;) {
      auto m = receive(ws);
      ASSERT_TRUE(m.has_value()) << m.error().message;
      ASSERT_EQ(m->kind, FrameKind::Pong);
      ++pongs;
      if (m->data == "last") break;
    }
    EXPECT_EQ(pongs, kind == FrameKind::Ping ? kFlood + 1 : 1);

    ASSERT_TRUE(ws.try_send(Message::text("end")));
    go.cancel();
    auto fut = seen_by_server.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    const auto seen = fut.get();
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), kInbox);
    EXPECT_GE(seen.size(), 2u);  // control frames are shown while there is room
    EXPECT_EQ(seen.front().kind, kind);
    EXPECT_EQ(seen.front().data, "f0");
    EXPECT_EQ(seen.back(), Message::text("end"));
    EXPECT_EQ(receive(ws), Message::text("bye"));
  }
}

// Client options written as a temporary inside a co_await expression (GCC 12 destroyed such
// aggregates twice).
TEST_F(WebSocketTest, ConnectOptionsWrittenAsATemporaryInsideCoAwait) {
  ServerUnderTest server(rt, echo_router().handler());
  auto echoed = rt.block_on([](std::string url) -> Task<std::expected<Message, WsError>> {
    auto ws = co_await connect_websocket(url, {});
    if (!ws) co_return std::unexpected(WsError{WsError::Kind::Io, ws.error().message});
    auto sent = co_await ws->send(Message::text("made in place"));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await ws->receive();
  }(server.ws_url("/ws/echo")));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(*echoed, Message::text("made in place"));
}

TEST_F(WebSocketTest, ServerStopEndsLiveSessions) {
  ServerOptions o;
  o.shutdown_grace = 200ms;
  auto server = std::make_unique<ServerUnderTest>(rt, echo_router().handler(), o);
  auto ws = connect(server->ws_url("/ws/echo"));
  ASSERT_TRUE(ws.try_send(Message::text("x")));
  EXPECT_EQ(receive(ws), Message::text("x"));
  const auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(seconds_since(t0), 2.0);
  auto m = receive(ws);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, WsError::Kind::Closed);
}

}  // namespace
}  // namespace foundation::net
