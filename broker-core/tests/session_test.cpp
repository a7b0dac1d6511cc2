// The client fan-out session over real loopback sockets: what is sent in which order, the
// watermark policies, the lag rule, the heartbeat schedule, and how a session ends.
#include "broker-core/src/fanout/session.h"

#include "broker-core/src/events/hub.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/server.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::fanout {
namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using events::Envelope;
using nlohmann::json;
using namespace std::chrono_literals;

// Fixed, so that whole frames can be compared as they are. It also sets the manual wall clocks, so
// a stamp the session makes itself must come out in this same form.
constexpr std::string_view kTs = "2026-03-05T04:07:09+00:00";

json envelope(std::string event, json data) {
  return json{{"data", std::move(data)}, {"event", std::move(event)}, {"ts", kTs}};
}
Envelope shared(json e) {
  return std::make_shared<const json>(std::move(e));
}
json numbered(int n) {
  return envelope("n" + std::to_string(n), {{"n", n}});
}

// A snapshot that is ready once `release` is true.
SnapshotSource gated(rt::watch::Receiver<bool> release, Envelopes snapshot = {}) {
  // The cover is ignored, so events published while the gate is shut are still sent after the
  // snapshot.
  return [release, snapshot](const Cover&) {
    // The inner lambda captures nothing and takes its state as parameters: those are copied into
    // the coroutine's frame, while captures would die with the temporary closure at the end of
    // this statement.
    return [](rt::watch::Receiver<bool> rx, Envelopes out) -> rt::Task<Envelopes> {
      // The value is read before the first wait, so a gate opened early does not block. If the
      // wait fails, the snapshot is returned without the release.
      while (!rx.borrow_and_update()) {
        auto changed = co_await rx.changed();
        if (!changed) break;
      }
      co_return out;
    }(release, snapshot);
  };
}

using RunSession = std::function<rt::Task<SessionEnd>(net::WebSocket)>;

// Sessions started but not finished are still running. Shared with the connection handler, so a
// session counts without touching the fixture.
struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

// The order matters: the end is queued before `finished` goes up, so once both counters agree,
// each finished session has already tried to report. The arguments are taken by value because they
// must live in this coroutine's frame for the whole session.
rt::Task<void> run_and_report(RunSession run, net::WebSocket socket,
                              rt::mpsc::Sender<SessionEnd> ends,
                              std::shared_ptr<Counters> counters) {
  ++counters->started;
  const SessionEnd end = co_await run(std::move(socket));
  (void)ends.try_send(end);
  ++counters->finished;
}

class SessionTest : public ::testing::Test {
 public:
  SessionTest() {
    auto [tx, rx] = rt::mpsc::channel<SessionEnd>(16);
    ends_tx_ = std::move(tx);
    ends_rx_ = std::move(rx);
    // Copies of a token share one state: cancelling `stop_` reaches the sessions through the
    // options. A test that replaces `stop_` must set this copy again.
    options_.stop = stop_;
  }
  // Sessions are stopped first and given about 5 s (1000 waits of 5 ms) to finish, because their
  // handlers use the fixture's members. Only then is the server stopped, and joined if a test
  // started one.
  ~SessionTest() override {
    stop_.cancel();
    for (int i = 0; i < 1000 && counters_->finished != counters_->started; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(counters_->finished, counters_->started);
    server_stop_.cancel();
    if (server_.valid()) (void)rt_.block_on(rt::timeout(5s, server_.join()));
  }

  // Serves every connection with `run`.
  void serve(RunSession run) {
    // Port 0 lets the system pick a free port; it is read back before the listener is moved into
    // the server.
    auto listener = net::Listener::bind(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    // The handler holds its own copies of the sender and the counters, so reporting an end does
    // not go through `this`.
    auto handler = net::websocket_route(
        [run, ends = ends_tx_, counters = counters_](net::Request, net::WebSocket socket) {
          return run_and_report(run, std::move(socket), ends, counters);
        });
    server_ =
        rt::spawn(rt_.executor(), net::serve(std::move(*listener), handler, {}, server_stop_));
  }
  // Serves sessions of the envelope stream `stream_` with `options_`; `source` completes each
  // session's source after its receiver was subscribed.
  void serve_stream(std::function<void(SessionSource<json>&)> source = {}) {
    // The stream and options are read anew for each connection, so a test can change them between
    // sessions and keep the one server running.
    serve([this, source](net::WebSocket socket) {
      SessionSource<json> s;
      // Subscribed before `source` runs, so an event published while the snapshot is being made
      // already waits in this receiver.
      s.events = stream_.subscribe();
      if (source) source(s);
      return serve_session<json>(std::move(socket), std::move(s), options_);
    });
  }

  // A failed connect is recorded as a test failure and gives an empty socket, since a function
  // that returns a value cannot use ASSERT.
  net::WebSocket connect() {
    auto ws = rt_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) + "/"));
    if (!ws) ADD_FAILURE() << ws.error().message;
    return ws ? *ws : net::WebSocket();
  }
  // The next text frame as JSON; "(close)" for a close frame; null when the socket ended.
  json next(const net::WebSocket& ws) {
    // Loops past frames that are neither text nor close. A wait of 10 s without a frame also gives
    // null, just as an ended socket does.
    for (;;) {
      auto m = rt_.block_on(rt::timeout(10s, ws.receive()));
      if (!m || !*m) return nullptr;
      if ((*m)->kind == net::FrameKind::Close) return "(close)";
      if ((*m)->kind != net::FrameKind::Text) continue;
      return foundation::json::parse((*m)->data).value();
    }
  }
  // Folds the three outcomes into one string, so that a close or an end can stand in a list of
  // expected event names.
  std::string next_event(const net::WebSocket& ws) {
    auto j = next(ws);
    if (j.is_string()) return j.get<std::string>();
    return j.is_null() ? "(end)" : j.value("event", "?");
  }
  // The event names of the next `n` frames.
  std::vector<std::string> events(const net::WebSocket& ws, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) out.push_back(next_event(ws));
    return out;
  }
  // Takes one end off the queue, so each call answers for one session, in the order they ended.
  // After a timeout it returns an end that no test here expects.
  SessionEnd ended() {
    auto end = rt_.block_on(ends_rx_.recv_for(10s));
    if (!end) {
      ADD_FAILURE() << "the session did not end";
      return SessionEnd::ClientReadFailed;
    }
    return *end;
  }
  // The server subscribes on its own threads, so a test polls for up to about 5 s. An event
  // published before the subscription would not reach the session.
  bool wait_receivers(std::size_t n) {
    for (int i = 0; i < 1000 && stream_.receiver_count() != n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return stream_.receiver_count() == n;
  }
  void publish(json e) { ASSERT_TRUE(stream_.send(shared(std::move(e)))); }

  // Declared first and so destroyed last, after the handles and channels below.
  rt::Runtime rt_{2};
  rt::CancellationToken stop_;
  // Apart from `stop_`, so that a test can end its sessions while the server goes on accepting
  // connections.
  rt::CancellationToken server_stop_;
  rt::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
  // Keeps 8 events. The receiver made with the channel is dropped at once, so the receiver count
  // covers only subscribed sessions.
  events::EnvelopeSender stream_ = rt::broadcast::channel<Envelope>(8).first;
  SessionOptions options_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  rt::mpsc::Sender<SessionEnd> ends_tx_;
  rt::mpsc::Receiver<SessionEnd> ends_rx_;
};

TEST_F(SessionTest, GreetingSnapshotWaitingEventsHeartbeatThenLiveEvents) {
  // The snapshot waits until the test has published: that event follows the snapshot and comes
  // before the first heartbeat.
  auto [release_tx, release_rx] = rt::watch::channel(false);
  serve_stream([release = release_rx](SessionSource<json>& s) {
    // The greeting has to arrive while the gate is still shut, which shows that it does not wait
    // for the snapshot.
    s.greeting = {envelope("status", {{"connected", true}})};
    s.snapshot = gated(release, {envelope("orders_snapshot", json::array())});
  });
  auto ws = connect();
  EXPECT_EQ(next(ws), envelope("status", {{"connected", true}}));  // before the snapshot
  ASSERT_TRUE(wait_receivers(1));
  publish(numbered(1));
  release_tx.send(true);
  EXPECT_EQ(next_event(ws), "orders_snapshot");
  EXPECT_EQ(next(ws), numbered(1));  // as published, with its own ts
  auto heartbeat = next(ws);
  EXPECT_EQ(heartbeat["event"], "heartbeat");
  EXPECT_EQ(heartbeat["data"], json::object());
  // No clock is injected here, so the stamp differs from run to run and is only checked to be a
  // valid time.
  EXPECT_TRUE(foundation::time::parse_rfc3339(heartbeat["ts"].get<std::string>()));
  publish(numbered(2));
  EXPECT_EQ(next(ws), numbered(2));
}

TEST_F(SessionTest, TheWatermarkPoliciesDropWhatTheSnapshotHolds) {
  // A source that covers under its lock: what was published before the cover is not sent.
  // A policy that reads the snapshot: its marker is not sent and its filter drops stale events.
  serve_stream([this](SessionSource<json>& s) {
    // Event 1 reaches the receiver before the cover and is dropped; event 2 comes after it and
    // follows the snapshot.
    s.snapshot = [this](const Cover& cover) {
      (void)stream_.send(shared(numbered(1)));
      cover();
      (void)stream_.send(shared(numbered(2)));
      return [](Envelopes out) -> rt::Task<Envelopes> {
        co_return out;
      }({envelope("watermark", {}), envelope("orders_snapshot", {})});
    };
    // Gets the snapshot before it is sent, so it can take the marker out. The filter it returns
    // answers true for an event to drop.
    s.watermark = [](Envelopes& snapshot) -> StaleFilter<json> {
      std::erase_if(snapshot, [](const json& e) { return e.at("event") == "watermark"; });
      return [](const json& e) { return e.at("data").value("n", 0) == 3; };
    };
  });
  auto ws = connect();
  EXPECT_EQ(events(ws, 3), (std::vector<std::string>{"orders_snapshot", "n2", "heartbeat"}));
  // The heartbeat has been read, so these are live events: the filter still applies after the
  // waiting ones. Event 3 is dropped and 4 is the next frame.
  publish(numbered(3));
  publish(numbered(4));
  EXPECT_EQ(next_event(ws), "n4");
}

struct LagCase {
  // With a reason, a lagging session is told to resync and closed; without one, it skips what was
  // lost and goes on.
  std::optional<std::string> resync_reason;
  std::vector<std::string> seen;  // the frames after the lag
  std::optional<SessionEnd> end;  // none: the session goes on
};

class LagRuleTest : public SessionTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(LagRuleTest, ASessionFurtherBehindThanTheStreamKeeps) {
  const LagCase& c = GetParam();
  struct Lost {
    std::mutex mu;
    std::vector<std::uint64_t> counts;
  };
  // Shared, because `options_` keeps the callback after this body's locals are gone. The mutex is
  // needed because the callback runs on a runtime thread.
  auto lost = std::make_shared<Lost>();
  options_.resync_reason = c.resync_reason;
  options_.on_lag = [lost](std::uint64_t missed) {
    std::lock_guard lk(lost->mu);
    lost->counts.push_back(missed);
  };
  // 14 events into a stream that keeps 8, while the session waits for its snapshot.
  auto [release_tx, release_rx] = rt::watch::channel(false);
  serve_stream([release = release_rx](SessionSource<json>& s) { s.snapshot = gated(release); });
  auto ws = connect();
  // Without this wait, early events could go out before the subscription and the count of lost
  // ones would be less than 6.
  ASSERT_TRUE(wait_receivers(1));
  for (int i = 1; i <= 14; ++i) publish(numbered(i));
  release_tx.send(true);

  std::vector<json> frames;
  for (std::size_t i = 0; i < c.seen.size(); ++i) frames.push_back(next(ws));
  std::vector<std::string> names;
  for (const auto& f : frames) names.push_back(f.is_string() ? f.get<std::string>() : f["event"].get<std::string>());
  EXPECT_EQ(names, c.seen);
  if (c.resync_reason) {
    EXPECT_EQ(frames[0]["data"], (json{{"reason", *c.resync_reason}}));
  }
  if (c.end) {
    EXPECT_EQ(ended(), *c.end);
  } else {
    publish(numbered(15));  // still streaming
    EXPECT_EQ(next_event(ws), "n15");
  }
  std::lock_guard lk(lost->mu);
  // One call, with 14 - 8 = 6: events 1 to 6 were overwritten, so 7 is the oldest left to send.
  EXPECT_EQ(lost->counts, (std::vector<std::uint64_t>{6}));
}

INSTANTIATE_TEST_SUITE_P(Rules, LagRuleTest,
                         ::testing::Values(LagCase{"Reconnect for a fresh snapshot",
                                                   {"resync_required", "(close)"},
                                                   SessionEnd::ClientLagged},
                                           // Without a reason the newest events follow in order.
                                           LagCase{std::nullopt,
                                                   {"n7", "n8", "n9", "n10", "n11", "n12", "n13",
                                                    "n14", "heartbeat"},
                                                   std::nullopt}));

TEST_F(SessionTest, AForwardedResyncEndsTheSessionOnlyWhenSoSet) {
  struct Case {
    bool ends;
    std::vector<std::string> seen;
  };
  for (const Case& c :
       {Case{true, {"resync_required", "(close)"}}, Case{false, {"resync_required", "after"}}}) {
    SCOPED_TRACE(c.ends);
    options_.resync_ends_session = c.ends;
    // Only the first round starts the server; the second round's session picks up the changed
    // option when it connects.
    if (!server_.valid()) serve_stream();
    auto ws = connect();
    // The first heartbeat shows the session is subscribed and past its snapshot, so what is
    // published next is handled live.
    EXPECT_EQ(next_event(ws), "heartbeat");
    publish(envelope("resync_required", json::object()));
    (void)stream_.send(shared(envelope("after", json::object())));  // the session may be gone
    EXPECT_EQ(events(ws, 2), c.seen);
    if (c.ends) {
      EXPECT_EQ(ended(), SessionEnd::ResyncForwarded);
    } else {
      (void)rt_.block_on(ws.close(net::CloseFrame(1000), 1s));
      EXPECT_EQ(ended(), SessionEnd::ClientClosed);
    }
  }
}

TEST_F(SessionTest, HeartbeatsFollowTheirScheduleOnTheInjectedClocks) {
  struct Case {
    rt::MissedTicks missed;
    int after_three_periods;  // heartbeats sent at once when the clock jumps three periods
  };
  // Beats are due at 10, 20 and 30 s, and the clock goes from 9 s straight to 30 s. Burst sends
  // all three, Skip only one.
  for (const Case& c : {Case{rt::MissedTicks::Burst, 3}, Case{rt::MissedTicks::Skip, 1}}) {
    SCOPED_TRACE(c.after_three_periods);
    auto steady = std::make_shared<rt::ManualMonotonicClock>();
    // Never advanced, so each ping carries `kTs` and the whole frame can be compared.
    auto wall = std::make_shared<rt::ManualClock>(*foundation::time::parse_rfc3339(kTs));
    options_.heartbeat_event = "ping";
    options_.heartbeat_data = nullptr;
    options_.heartbeat_period = 10s;
    options_.missed_heartbeats = c.missed;
    options_.heartbeat_clock = steady;
    options_.clock = wall;
    if (!server_.valid()) serve_stream();
    auto ws = connect();
    EXPECT_EQ(next(ws), (json{{"data", nullptr}, {"event", "ping"}, {"ts", kTs}}));  // at once
    // The session must be asleep on the manual clock before it is moved, so that the 10 s count
    // from a known start.
    ASSERT_TRUE(steady->wait_for_sleepers(1, 10000ms));
    steady->advance(9s);
    publish(numbered(1));
    EXPECT_EQ(next_event(ws), "n1");  // not yet due
    steady->advance(1s + 20s);
    for (int i = 0; i < c.after_three_periods; ++i) EXPECT_EQ(next_event(ws), "ping") << i;
    // Asleep again means the due beats are out. That "n2" is then the next frame shows there was
    // no further ping.
    ASSERT_TRUE(steady->wait_for_sleepers(1, 10000ms));
    publish(numbered(2));
    EXPECT_EQ(next_event(ws), "n2");
    (void)rt_.block_on(ws.close(net::CloseFrame(1000), 1s));
    EXPECT_EQ(ended(), SessionEnd::ClientClosed);
  }
}

TEST_F(SessionTest, HowASessionEnds) {
  struct Case {
    const char* what;
    std::function<void(SessionTest&, const net::WebSocket&)> end;
    bool close_frame;  // the server sends one
    SessionEnd reason;
  };
  const std::vector<Case> cases = {
      {"stop", [](SessionTest& t, const net::WebSocket&) { t.stop_.cancel(); }, true,
       SessionEnd::Shutdown},
      {"stream closed", [](SessionTest& t, const net::WebSocket&) { t.stream_ = {}; }, true,
       SessionEnd::StreamClosed},
      {"client closed",
       [](SessionTest& t, const net::WebSocket& ws) {
         (void)t.rt_.block_on(ws.close(net::CloseFrame(1000), 1s));
       },
       false, SessionEnd::ClientClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a cancelled token and the second an empty stream, so each round gets
    // new ones. The options must take the new token too, or the session would start already
    // stopped.
    stop_ = rt::CancellationToken();
    options_.stop = stop_;
    stream_ = rt::broadcast::channel<Envelope>(8).first;
    if (!server_.valid()) serve_stream();
    auto ws = connect();
    EXPECT_EQ(next_event(ws), "heartbeat");
    ASSERT_TRUE(wait_receivers(1));
    c.end(*this, ws);
    if (c.close_frame) EXPECT_EQ(next_event(ws), "(close)");
    EXPECT_EQ(ended(), c.reason);
    EXPECT_TRUE(wait_receivers(0));  // the session let go of its receiver
  }
}

TEST_F(SessionTest, AStopBeforeTheSnapshotIsSentDropsTheClientWithoutACloseFrame) {
  auto [release_tx, release_rx] = rt::watch::channel(false);
  serve_stream([release = release_rx](SessionSource<json>& s) {
    s.greeting = {envelope("status", {})};
    // The gate is never opened, and its sender lives to the end of the test, so only the stop can
    // end the wait for the snapshot.
    s.snapshot = gated(release);
  });
  auto ws = connect();
  EXPECT_EQ(next_event(ws), "status");
  ASSERT_TRUE(wait_receivers(1));
  stop_.cancel();
  EXPECT_EQ(next_event(ws), "(end)");  // no close frame, no heartbeat
  EXPECT_EQ(ended(), SessionEnd::Shutdown);
  EXPECT_TRUE(wait_receivers(0));
}

// A route's writer: the members in the order event, data, ts.
std::string event_data_ts(const json& e) {
  // Built by hand because nlohmann's objects keep their keys sorted, which would put "data" before
  // "event". Each member must be present, since `at` throws when one is missing.
  return "{\"event\":" + foundation::json::write(e.at("event")) +
         ",\"data\":" + foundation::json::write(e.at("data")) +
         ",\"ts\":" + foundation::json::write(e.at("ts")) + "}";
}

TEST_F(SessionTest, ModuleEventsAreSentAsTheirEnvelopeByTheRoutesWriter) {
  auto channel = events::new_module_channel();
  auto wall = std::make_shared<rt::ManualClock>(*foundation::time::parse_rfc3339(kTs));
  options_.write = event_data_ts;
  options_.clock = wall;
  serve([this, channel](net::WebSocket socket) {
    SessionSource<events::Event> s;
    s.events = channel.subscribe();
    // "b" is given before "a" but arrives after it: the writer sets the order of the outer members
    // only, and the data keeps its sorted keys.
    s.greeting = {envelope("status", {{"b", 1}, {"a", 2}})};
    return serve_session<events::Event>(std::move(socket), std::move(s), options_);
  });
  auto ws = connect();
  // Returns the raw text, because parsing it as `next` does would lose the member order under
  // test.
  auto text = [&] {
    auto m = rt_.block_on(rt::timeout(10s, ws.receive()));
    return m && *m ? (*m)->data : std::string("(none)");
  };
  EXPECT_EQ(text(), R"({"event":"status","data":{"a":2,"b":1},"ts":"2026-03-05T04:07:09+00:00"})");
  EXPECT_EQ(text(), R"({"event":"heartbeat","data":{},"ts":"2026-03-05T04:07:09+00:00"})");
  for (int i = 0; i < 1000 && channel.receiver_count() != 1; ++i) std::this_thread::sleep_for(5ms);
  // A clock apart from the session's, half a second past the next full second: the frame must
  // carry the time of publishing, written as 10.500, and not the session's 09.
  rt::ManualClock at(*foundation::time::parse_rfc3339("2026-03-05T04:07:10.5Z"));
  events::publish_event(channel, "order", {{"id", 7}}, at);
  EXPECT_EQ(text(), R"({"event":"order","data":{"id":7},"ts":"2026-03-05T04:07:10.500+00:00"})");
}

}  // namespace
}  // namespace broker_core::fanout
