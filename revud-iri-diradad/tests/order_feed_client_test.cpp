// The order feed client against the fake order feed over loopback sockets: the handshake, the
// acknowledgement, the reader's queue and its reconnects.
#include "revud-iri-diradad/src/trading/feed/client.h"
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/log/log.h"
#include "testing/fakes/fake_server.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_order_feed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
using namespace revud_iri_diradad::trading::feed::client;
using revud_iri_diradad::KotakError;
using namespace std::chrono_literals;

// The tests compare this written form, so a change in an error's wording, its "feed error: "
// prefix included, fails them.
std::string display(const KotakError& e) {
  return revud_iri_diradad::error::kotak_error_display(e);
}

using kotak_test::eventually;

// One client wired to one fake feed, with counters for its two notices and a sink for its log
// lines. Each test gets its own set, so sessions, notices and lines are counted from zero.
class OrderFeedClientTest : public ::testing::Test {
 protected:
  // The feed is built with the same token and session id that go into the stored session, so a
  // plain connect() is accepted. The URL comes from the running fake, and the session must hold it
  // before a test connects.
  OrderFeedClientTest() : feed_("tok-1", "sid-1") {
    logs_ = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
    session_ = revud_iri_diradad::new_kotak_session_cell();
    revud_iri_diradad::KotakSession s;
    s.token = "tok-1";
    s.sid = "sid-1";
    s.order_feed_url = feed_.url();
    rt_.block_on(session_->store(s));
    client_ = new_kotak_order_feed_client(session_);
    // Short timings keep the tests quick. They also differ from the built-in ones, so a test that
    // needs the defaults builds its own client.
    client_.reconnect.delay = 200ms;
    client_.timings.open = 1s;
    client_.timings.ack = 400ms;
    // Both notices capture this and write to the fixture's counters, so the reader has to be
    // stopped while those counters still exist.
    client_.on_disconnected = [this] { ++disconnected_; };
    client_.on_connected = [this] { ++connects_; };
  }
  ~OrderFeedClientTest() override {
    // Shutting down in the destructor body comes before any member is destroyed. The counters are
    // declared after the client and would go first, so leaving the stop to the client's own
    // destruction would be too late for the notices.
    rt_.block_on(kotak_order_feed_shutdown(client_));
    flog::logger().reset();
  }
  std::expected<void, KotakError> connect() {
    return rt_.block_on(kotak_order_feed_connect(client_));
  }
  // Waits on the client's own queue, so client_.messages must still be set. An empty result means
  // that no event came within the limit, which the tests also use to show that a frame was
  // dropped.
  std::optional<OrderFeedEvent> next(std::chrono::milliseconds limit = 2000ms) {
    auto r = rt_.block_on(rt::timeout(limit, client_.messages->recv()));
    if (!r) return std::nullopt;
    return *r;
  }
  // Counts exact matches of the whole message; a line that carries a changing error text needs the
  // prefix form instead.
  std::size_t logged(std::string_view message) const {
    std::size_t n = 0;
    for (auto& e : logs_->events()) n += e.message == message ? 1 : 0;
    return n;
  }

  // rfind with position 0 can match at the start alone, so this is a starts-with test that does
  // not search the rest of the message.
  std::size_t logged_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (auto& e : logs_->events()) n += e.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last: the feed, the session and the client are gone before the
  // runtime that ran their work.
  rt::Runtime rt_{2};
  std::shared_ptr<flog::CaptureSink> logs_;
  fk::FakeOrderFeed feed_;
  revud_iri_diradad::SharedKotakSession session_;
  OrderFeedClient client_;
  // Atomic because the notices come from the client's side while the test thread reads the counts.
  std::atomic<int> disconnected_{0};
  std::atomic<int> connects_{0};
};

TEST_F(OrderFeedClientTest, DefaultsAreTenSecondsForTheOpenAndTheAcknowledgement) {
  // A fresh client, since the fixture has already overwritten the delay and both timings of its
  // own.
  OrderFeedClient built = new_kotak_order_feed_client(session_);
  EXPECT_EQ(built.timings.open, 10s);
  EXPECT_EQ(built.timings.ack, 10s);
  EXPECT_EQ(built.reconnect.delay, 5s);
  EXPECT_EQ(built.reconnect.attempts_per_round, 5u);
  EXPECT_EQ(built.reconnect.max_delay, 60s);
}

TEST_F(OrderFeedClientTest, SendsTheHandshakeLineAndQueuesTheReports) {
  // The line looks like JSON but has no quotes around keys or values, so a JSON writer could not
  // produce it.
  EXPECT_EQ(kotak_order_feed_handshake("T", "S"), "{type:cn,Authorization:T,Sid:S,src:WEB}");
  ASSERT_TRUE(connect());
  EXPECT_TRUE(client_.connected->load());
  ASSERT_EQ(feed_.texts().size(), 1u);
  EXPECT_EQ(feed_.texts()[0], "{type:cn,Authorization:tok-1,Sid:sid-1,src:WEB}");

  // Three frames that must be dropped come before two good ones: text that is no JSON, an unknown
  // type, and an order whose qty is the text "5" instead of a number. Since the queue keeps order,
  // finding the sample order first proves that all three were skipped.
  feed_.push_text("not json");
  feed_.push_text(R"({"type":"trade","data":{}})");
  feed_.push_text(R"({"type":"order","data":{"nOrdNo":"1","qty":"5"}})");
  feed_.push_text(fk::fixture("order_feed_order.json"));
  feed_.push_text(fk::fixture("order_feed_position.json"));
  auto first = next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<OrderUpdate>(*first));
  EXPECT_EQ(std::get<OrderUpdate>(*first).data.nOrdNo, "260216000308219");
  auto second = next();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<PositionUpdate>(*second));
  EXPECT_EQ(std::get<PositionUpdate>(*second).data.flBuyQty, "1");
  // Nothing from the frames that do not read, and nothing logged about them.
  EXPECT_FALSE(next(150ms));
  for (auto& e : logs_->events()) EXPECT_EQ(e.message.find("not json"), std::string::npos);

  // A connect while the reader runs opens no second socket.
  ASSERT_TRUE(connect());
  EXPECT_EQ(feed_.sessions(), 1u);
}

TEST_F(OrderFeedClientTest, AcknowledgementOutcomes) {
  // An answered acknowledgement ends the open at once: with a window of 5 s, an open that ends far
  // inside it did not wait the window out, however slowly the machine runs. Silence waits the
  // whole (short) window and no longer than a bound far above it.
  struct Case {
    const char* name;
    fk::OrderFeedAckScript script;
    bool accepted;
    std::chrono::milliseconds window;
    std::chrono::milliseconds at_most;
  };
  // In "junk first" the second frame says "ok" under another type, and the open must still wait
  // for the "cn" frame after it. "no" and silence both fail, but "no" has to do so well before its
  // 5 s window ends.
  const Case cases[] = {
      {"published", fk::OrderFeedAckScript::published(), true, 5000ms, 2500ms},
      {"OK", fk::OrderFeedAckScript::answering("OK"), true, 5000ms, 2500ms},
      {"no fails at once", fk::OrderFeedAckScript::answering("no"), false, 5000ms, 2500ms},
      {"junk first",
       {{"junk", R"({"type":"other","ak":"ok"})", "[1]"}, R"({"type":"cn","ak":"ok"})"},
       true,
       5000ms,
       2500ms},
      {"silence", {{}, std::nullopt}, false, 400ms, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.set_ack(c.script);
    // Changes a copy, so one case's window does not carry over into the next or into the client.
    auto timings = client_.timings;
    timings.ack = c.window;
    const auto start = std::chrono::steady_clock::now();
    // Opens the socket directly instead of through client_, so the time measured is that of the
    // open and the acknowledgement, with no reader or queue involved.
    auto r = rt_.block_on(kotak_open_order_feed(feed_.url(), session_, timings));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      // An accepted open hands the connection to the caller, and no reader takes it over here, so
      // the test ends it itself.
      r->abort();
    } else {
      // A refusal and a silence give the same error text; the time taken is what tells them apart.
      EXPECT_EQ(display(r.error()), "feed error: Kotak did not authenticate the order feed.");
    }
    EXPECT_LT(took, c.at_most);
    // The name is wrapped in a string_view because == on two const char* would compare addresses,
    // not letters.
    if (std::string_view(c.name) == "silence") {
      EXPECT_GE(took, c.window);
    }
  }
}

TEST_F(OrderFeedClientTest, AStalledOpenIsBounded) {
  testing::fakes::FakeServer stalling;
  testing::fakes::FakeReply stall;
  stall.stall = true;
  stalling.on("GET", "/realtime", stall);
  client_.timings.open = 300ms;
  // The override wins over the URL in the session, which still points at the working feed. Without
  // it this connect would succeed.
  client_.url_override = stalling.ws_url("/realtime");
  const auto start = std::chrono::steady_clock::now();
  auto r = connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Just the start of the message is fixed here; the cause after it is left open and printed on a
  // mismatch.
  EXPECT_EQ(display(r.error()).rfind("feed error: websocket connect failed: ", 0), 0u)
      << display(r.error());
  // Five times the 300 ms window: room for a slow machine, yet short enough to show that the
  // stalled server did not hold the connect.
  EXPECT_LT(took, 1500ms);
  // A first connect that fails leaves no reader behind, so nothing retries in the background; the
  // caller has to connect again.
  EXPECT_FALSE(client_.worker);
}

TEST_F(OrderFeedClientTest, NoUrlFails) {
  // A new session cell holds no session and therefore no URL, which must come back as an error
  // from the connect.
  OrderFeedClient none = new_kotak_order_feed_client(revud_iri_diradad::new_kotak_session_cell());
  auto r = rt_.block_on(kotak_order_feed_connect(none));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: no order feed URL configured");
}

TEST_F(OrderFeedClientTest, AfterADropTheFirstReconnectWaitsTheDelay) {
  ASSERT_TRUE(connect());
  // Taken before the drop, so the measured gap can only be longer than the real pause. The check
  // for at least 200 ms then cannot fail through slow timing.
  const auto dropped = std::chrono::steady_clock::now();
  feed_.drop();
  // Waits until the feed has acknowledged a second session, which makes sure there are two start
  // times to compare.
  ASSERT_TRUE(feed_.wait_for_acknowledged(2, 3000ms));
  const auto starts = feed_.session_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - dropped, client_.reconnect.delay);
  // The feed can finish its side of the acknowledgement before the client has set its flag, so the
  // flag is polled.
  ASSERT_TRUE(eventually([&] { return client_.connected->load(); }));
  // The loss was told at once, though the first attempt succeeded: the page must not show a
  // dead feed as live for the length of the pause.
  EXPECT_EQ(disconnected_.load(), 1);
  // The queue outlives the socket: a report sent on the second session arrives through the same
  // receiver.
  feed_.push_text(R"({"type":"order","data":{"nOrdNo":"1","qty":5}})");
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<OrderUpdate>(*event).data.qty, 5);
}

// Past a failed round the reader keeps trying on a longer pause: one line and one notice per
// round, and back on its own once the feed accepts again.
TEST_F(OrderFeedClientTest, AfterAFailedRoundTheReaderKeepsTrying) {
  // Two attempts per round with pauses of 10 and 40 ms, so that several failed rounds fit into a
  // short test.
  client_.reconnect = {2, 10ms, 40ms};
  ASSERT_TRUE(connect());
  EXPECT_EQ(connects_.load(), 1);
  // The refusal has to be in place before the drop; the other way round, the first attempt could
  // still get through and no round would fail.
  feed_.refuse_upgrade(500);
  feed_.drop();
  ASSERT_TRUE(eventually([&] {
    return logged("order feed reconnect attempts exhausted; the order feed is down") >= 3;
  }));
  EXPECT_FALSE(client_.connected->load());
  EXPECT_EQ(disconnected_.load(), 1);  // once per outage
  for (auto& e : logs_->events()) {
    if (e.message == "order feed reconnect attempts exhausted; the order feed is down") {
      EXPECT_EQ(e.level, flog::Level::Error);
    }
  }
  // Three exhausted rounds of two attempts each give at least 3 * 2 = 6 failure lines. More are
  // possible, as the reader goes on while the test looks.
  EXPECT_GE(logged_starting("order feed reconnect failed: feed error: websocket connect failed: "),
            6u);
  // Giving up a round does not end the reader; the recovery below depends on it still running.
  EXPECT_FALSE(client_.worker->is_finished());

  feed_.refuse_upgrade(0);
  ASSERT_TRUE(eventually([&] { return client_.connected->load(); }));
  // The first connect and the recovery make two; the refused attempts in between do not count.
  EXPECT_EQ(connects_.load(), 2);
  feed_.push_text(R"({"type":"order","data":{"nOrdNo":"2"}})");
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<OrderUpdate>(*event).data.nOrdNo, "2");
}

// A connect while the reader waits for its next attempt makes it try at once.
TEST_F(OrderFeedClientTest, AConnectWakesAReaderWaitingToReconnect) {
  // With an hour's pause, a second session within the test's few seconds can come from the wake
  // alone.
  client_.reconnect.delay = std::chrono::hours(1);
  ASSERT_TRUE(connect());
  feed_.drop();
  // The client must have noticed the loss before the next connect. While the flag is still set, a
  // connect counts as one on a live feed and would wake nothing.
  ASSERT_TRUE(eventually([&] { return !client_.connected->load(); }));
  EXPECT_EQ(feed_.sessions(), 1u);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(feed_.wait_for_acknowledged(2, 3000ms));
  ASSERT_TRUE(eventually([&] { return client_.connected->load(); }));
  EXPECT_EQ(connects_.load(), 2);
}

TEST_F(OrderFeedClientTest, AClosedQueueEndsTheReader) {
  ASSERT_TRUE(connect());
  // Drops the receiving end. The reader learns of it when it tries to queue a report, which is why
  // a valid order has to be pushed next. After this, next() must not be called.
  client_.messages.reset();
  feed_.push_text(R"({"type":"order","data":{"nOrdNo":"1"}})");
  ASSERT_TRUE(eventually([&] { return client_.worker->is_finished(); }));
  EXPECT_FALSE(client_.connected->load());
}

}  // namespace
