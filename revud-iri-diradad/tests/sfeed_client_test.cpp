/*
 * Drives the market feed client against a fake feed server over real sockets. A connect
 * authenticates with the stored session and starts a worker. Subscriptions reach that worker as
 * commands on one queue, and decoded market data comes back on another. The worker keeps a book of
 * confirmed subscriptions, which the tests read under its lock, and replays it after a reconnect.
 * The tests break this path at different points: during authentication, while a confirmation is
 * pending, with a full queue or with the server gone. The fake records frames on its own thread,
 * so tests wait for a frame count before they read the texts.
 */
#include "revud-iri-diradad/src/market/feed/client.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace sf = testing::fakes::kotak::sfeed;
using namespace revud_iri_diradad::market::feed::client;
using revud_iri_diradad::KotakError;
using revud_iri_diradad::market::feed::protocol::Status;
using testing::fakes::kotak::FakeSfeed;
using testing::fakes::kotak::SfeedAckScript;
using testing::fakes::kotak::SfeedAuthScript;
using namespace std::chrono_literals;

std::string display(const KotakError& e) {
  return revud_iri_diradad::error::kotak_error_display(e);
}

// Polls every 5 ms for what another thread brings about. The last call after the deadline catches
// a condition that came true during the final pause.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Joins n frames into one binary message, so they reach the client together. The tests below show
// the segment numbers in use: 1 is nse_cm, 2 nse_fo, 3 cde_fo and 9 mcx_fo.
std::string status_frames(std::size_t n, std::uint8_t segment = 1) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += sf::header_frame(6511, segment);
  return out;
}

class SFeedClientTest : public ::testing::Test {
 protected:
  // The fake accepts the sid and user given here, and the session carries the same pair plus the
  // fake's address. The session is stored before the client is built on it. Short limits keep the
  // timeout tests quick; a test that needs other values sets them before it connects.
  SFeedClientTest() : feed_("sid-1", "YX1AB") {
    session_ = revud_iri_diradad::new_kotak_session_cell();
    revud_iri_diradad::KotakSession s;
    s.sid = "sid-1";
    s.ucc = "YX1AB";
    s.sfeed_url = feed_.url();
    rt_.block_on(session_->store(s));
    client_ = new_kotak_feed_queues(session_);
    client_.reconnect.delay = 150ms;
    client_.timings.auth_read = 300ms;
    client_.timings.confirmation = 400ms;
    client_.timings.open = 1s;
  }
  // Ends the worker while the runtime and the fake are still alive, since members are destroyed
  // after this body.
  ~SFeedClientTest() override { rt_.block_on(kotak_sfeed_disconnect(client_)); }

  void connect() {
    auto r = rt_.block_on(kotak_sfeed_connect(client_));
    ASSERT_TRUE(r) << display(r.error());
  }
  // Subscribes and blocks until the worker answers, so a success means that the feed confirmed the
  // items or that there was nothing to send.
  FeedResult request(InstrumentItems items, FeedIntent kind = FeedIntent::Scrips) {
    return rt_.block_on(kotak_feed_request(client_.handle(), std::move(items), kind));
  }
  // Empty both when the time runs out and when the queue is closed; a test that must tell the two
  // apart reads the queue itself.
  std::optional<SFeedMessage> next_message(std::chrono::milliseconds limit = 2000ms) {
    auto r = rt_.block_on(rt::timeout(limit, client_.messages->recv()));
    if (!r) return std::nullopt;
    return *r;
  }
  bool connected() const { return client_.connected->load(); }
  // The start is capped at the number of recorded texts, so a count taken too high gives an empty
  // list and not an invalid range.
  std::vector<std::string> texts_since(std::size_t from) const {
    auto t = feed_.texts();
    return {t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end()};
  }
  // Waits for the worker to come back after the fake dropped it.
  void drop_and_wait_reconnected() {
    const auto authed = feed_.authenticated_sessions();
    feed_.drop();
    ASSERT_TRUE(eventually([&] { return !connected(); }));
    ASSERT_TRUE(feed_.wait_for_authenticated(authed + 1, 3000ms));
    ASSERT_TRUE(eventually([&] { return connected(); }));
  }

  // Declared first and so destroyed last: the client's tasks run on this runtime.
  rt::Runtime rt_{2};
  FakeSfeed feed_;
  revud_iri_diradad::SharedKotakSession session_;
  SFeedClient client_;
};

// --- authentication

TEST(SFeedAuthFrameTest, ExactTextInKeyOrder) {
  const rt::SystemTime at{std::chrono::milliseconds(1754559677667)};
  EXPECT_EQ(kotak_sfeed_auth_frame("sid-1", "YX1AB", at),
            R"({"auth":"sid-1","conn_req_time":1754559677667,"format":"native_batch",)"
            R"("platform":"NEOTRADEAPI","sdk_date":"2026-08-07T09:41:17.667Z","sdk_version":2,)"
            R"("sessionValidation":false,"source":"NEOTRADEAPI","user":"YX1AB","version":"1.0"})");
  // A time before 1970 is sent as 0, not as a negative number.
  EXPECT_NE(kotak_sfeed_auth_frame("s", "u", rt::SystemTime{-5s}).find(R"("conn_req_time":0,)"),
            std::string::npos);
}

TEST(SFeedParseExchangesTest, Table) {
  // Rules the rows show: a known name decides the code, so nse_cm is 1 even with a value of 300,
  // while an unknown name needs a value to be kept. A divider that is 0, fractional or above
  // 4294967295 becomes 100. An entry that is not an object is left out, and a list in place of the
  // object yields nothing.
  const std::pair<const char*, PriceDivisors> table[] = {
      {R"({"exchanges":{"nse_fo":{"value":2,"divider":0}}})", {{2, 100}}},
      {R"({"exchanges":{"odd":{"value":2,"divider":5}}})", {{2, 5}}},
      {R"({"exchanges":{"odd":{"divider":5}}})", {}},
      {R"({"exchanges":{"bse_com":{"divider":5}}})", {}},
      {R"({"exchanges":{"bse_co":{"divider":5}}})", {{8, 5}}},
      {R"({"exchanges":{"x":{"value":-1,"divider":4294967295}}})", {{255, 4294967295u}}},
      {R"({"exchanges":{"nse_cm":{"value":300,"divider":4294967296}}})", {{1, 100}}},
      {R"({"exchanges":{"nse_cm":{"value":1.0,"divider":2.5}}})", {{1, 100}}},
      {R"({"exchanges":{"nse_cm":7}})", {}},
      {R"({"exchanges":[1]})", {}},
  };
  for (auto& [text, want] : table) {
    auto j = foundation::json::parse(text);
    ASSERT_TRUE(j) << text;
    EXPECT_EQ(kotak_sfeed_parse_exchanges(*j), want) << text;
  }
}

// Writes the code last, so it replaces a message_code that the extra fields might hold.
std::string reply(int code, nlohmann::json extra = nlohmann::json::object()) {
  extra["message_code"] = code;
  return foundation::json::write(extra);
}

TEST_F(SFeedClientTest, AuthenticationOutcomes) {
  const PriceDivisors published = {{1, 100}, {2, 100}, {3, 10000000}, {7, 10000000}};
  const std::string fixture_1119 = testing::fakes::kotak::fixture("sfeed_auth_response_1119.json");
  // Ten replies are as many as one authentication reads. The tenth unknown one ends it with its
  // own error, without waiting for the silence that gives a timeout.
  std::vector<std::string> ten_unknown(10, reply(1200));
  struct Case {
    const char* name;
    SfeedAuthScript script;
    std::optional<std::string> error;  // display text; nullopt: success with `divisors`
    PriceDivisors divisors;
  };
  // Exchanges build up over the replies: a 1117 is laid over what a 1119 brought, entry by entry,
  // so a divider of 5 for nse_cm replaces 100 while segments 2, 3 and 7 stay. Silence after a 1119
  // is a success with the exchanges so far, whereas silence after unknown replies alone is a
  // timeout.
  const Case cases[] = {
      {"1119 then 1117", SfeedAuthScript::standard(), std::nullopt, published},
      {"1117 overrides a 1119 entry",
       {{fixture_1119, reply(1117, {{"exchanges", {{"nse_cm", {{"divider", 5}}}}}})}},
       std::nullopt,
       {{1, 5}, {2, 100}, {3, 10000000}, {7, 10000000}}},
      {"1117 without exchanges keeps the 1119 ones",
       {{fixture_1119, reply(1117)}},
       std::nullopt,
       published},
      {"unknown replies before 1117",
       {{"not json", "[1]", reply(1200), reply(1117)}},
       std::nullopt,
       {}},
      {"ten unknown replies", {ten_unknown}, "feed error: no auth response received", {}},
      {"a close among unknown replies",
       {{reply(1200), reply(1201)}, true},
       "feed error: websocket closed during auth",
       {}},
      {"1120", {{reply(1120)}}, "feed error: Kotak rejected market feed authentication", {}},
      {"native_fallback",
       {{fixture_1119, reply(1117, {{"format", "native_fallback"}})}},
       "feed error: server downgraded to native_fallback",
       {}},
      {"silence", {{}}, "feed error: auth response timeout", {}},
      {"unknown replies then silence", {{reply(1200)}}, "feed error: auth response timeout", {}},
      // Kotak's production feed: the 1119 is the last reply; the next silent read ends it.
      {"published 1119 alone", SfeedAuthScript::published_1119_only(), std::nullopt, published},
      {"1119 alone with native_fallback",
       {{reply(1119, {{"format", "native_fallback"}, {"exchanges", nlohmann::json::object()}})}},
       "feed error: server downgraded to native_fallback",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.set_auth(c.script);
    // Calls the authentication directly, without a worker, so no reconnect can hide the outcome of
    // a case.
    auto r = rt_.block_on(
        kotak_sfeed_authenticate(feed_.url(), session_, client_.timings, rt::system_clock()));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), *c.error);
    } else {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_EQ(r->divisors, c.divisors);
      // The caller owns the open socket after a success, so it is closed here before the next
      // script is set.
      r->socket.abort();
    }
  }
}

TEST_F(SFeedClientTest, AuthenticationChecksTheSessionAndTheEndpoint) {
  // The fake checks the sid its login issued: another one is rejected.
  auto wrong = revud_iri_diradad::new_kotak_session_cell();
  revud_iri_diradad::KotakSession s;
  s.sid = "sid-2";
  s.ucc = "YX1AB";
  rt_.block_on(wrong->store(s));
  auto r = rt_.block_on(
      kotak_sfeed_authenticate(feed_.url(), wrong, client_.timings, rt::system_clock()));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: Kotak rejected market feed authentication");

  // Refuses the connection at the HTTP stage, before an authentication frame can be sent. The
  // comparison covers the start of the message, as the rest depends on the cause.
  feed_.refuse_upgrade(503);
  r = rt_.block_on(
      kotak_sfeed_authenticate(feed_.url(), session_, client_.timings, rt::system_clock()));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()).rfind("feed error: websocket connect failed: ", 0), 0u)
      << display(r.error());
}

// An endpoint that takes the upgrade request and never answers: the open is bounded.
TEST_F(SFeedClientTest, OpeningIsBounded) {
  testing::fakes::FakeServer stalling;
  testing::fakes::FakeReply stall;
  stall.stall = true;
  stalling.on("GET", "/feed", stall);
  client_.timings.open = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = rt_.block_on(kotak_sfeed_authenticate(stalling.ws_url("/feed"), session_,
                                                 client_.timings, rt::system_clock()));
  // The limit for opening is 300 ms; the check allows up to 1.5 s so that a slow machine does not
  // fail it.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()).rfind("feed error: websocket connect failed: ", 0), 0u)
      << display(r.error());
  EXPECT_LT(took, 1500ms);
}

TEST_F(SFeedClientTest, ConnectReadsTheSessionUrlAndSendsTheFrame) {
  client_.url_override = "";
  connect();
  EXPECT_TRUE(connected());
  // The connect returns when the client is done, but the fake may record the frame a moment later.
  ASSERT_TRUE(feed_.wait_for_texts(1, 1000ms));
  const auto sent = foundation::json::parse(feed_.texts()[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["auth"], "sid-1");
  EXPECT_EQ((*sent)["user"], "YX1AB");
  // A second connect with a running worker does nothing.
  connect();
  EXPECT_EQ(feed_.sessions(), 1u);

  // An empty session holds no feed address, so the connect fails before it opens a socket.
  SFeedClient none = new_kotak_feed_queues(revud_iri_diradad::new_kotak_session_cell());
  auto r = rt_.block_on(kotak_sfeed_connect(none));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: no SFeed URL configured");
}

// --- the worker

TEST_F(SFeedClientTest, MessagesQueuedOnePerEntryInFrameOrderWithBackPressure) {
  connect();
  // Three frames in one websocket message must become three queue entries in the same order, with
  // nothing merged.
  std::string message =
      sf::header_frame(6511, 1) + sf::header_frame(6521, 2) + sf::status_frame(5, 13, "AB");
  ASSERT_GE(feed_.push_binary(message), 1u);
  const std::pair<std::string, std::uint16_t> want[] = {
      {"nse_cm", 1}, {"nse_fo", 2}, {"bse_cm", 13}};
  for (auto& [segment, code] : want) {
    auto m = next_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<Status>(*m).exchange_segment, segment);
    EXPECT_EQ(std::get<Status>(*m).status_code, code);
  }
  // 600 messages against a queue of 256 nobody reads yet: the worker waits, nothing is lost.
  for (int i = 0; i < 600; ++i) ASSERT_GE(feed_.push_binary(sf::header_frame(6511, 3)), 1u);
  // Lets the queue fill up before the first read, so the later messages really have to wait
  // outside it.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 600; ++i) {
    auto m = next_message();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(std::get<Status>(*m).exchange_segment, "cde_fo");
  }
}

TEST_F(SFeedClientTest, DroppedSocketReconnectsAfterThePauseAndReplaysTheBook) {
  // A longer pause than the fixture's, so the gap between the drop and the second session can be
  // measured.
  client_.reconnect.delay = 400ms;
  connect();
  ASSERT_TRUE(request({{"nse_fo", "35001"}, {"nse_fo", "35002"}}));
  ASSERT_TRUE(request({{"nse_cm", "Nifty 50"}}, FeedIntent::Indices));
  ASSERT_TRUE(rt_.block_on(kotak_sfeed_subscribe_exchange(client_)));
  // Four frames: the authentication, two subscriptions of different kinds and the exchange
  // subscription.
  ASSERT_TRUE(feed_.wait_for_texts(4, 3000ms));
  const auto before = feed_.texts().size();

  const auto dropped = std::chrono::steady_clock::now();
  feed_.drop();
  ASSERT_TRUE(eventually([&] { return !connected(); }, 2000ms));
  ASSERT_TRUE(feed_.wait_for_sessions(2, 3000ms));
  // The pause counts from the loss of the connection, so the new session may not start sooner than
  // 400 ms after the drop.
  EXPECT_GE(feed_.session_starts()[1] - dropped, 400ms);
  ASSERT_TRUE(eventually([&] { return connected(); }));

  // `connected` is set once the whole replay is sent (auth, both kinds, exchange); the fake
  // records the frames as it reads them, which may be a moment later.
  ASSERT_TRUE(feed_.wait_for_texts(before + 4, 3000ms));
  auto replay = texts_since(before);
  ASSERT_EQ(replay.size(), 4u);
  EXPECT_NE(replay[0].find(R"("auth":"sid-1")"), std::string::npos);
  // The order between the two kinds is left open, hence the sorting. The exchange subscription,
  // though, must come last, which the check at the end looks for in the unsorted list.
  std::vector<std::string> rest(replay.begin() + 1, replay.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(
      rest,
      (std::vector<std::string>{
          R"({"ack_symbol":true,"event":"subscribeIndices","inputtoken":"nse_cm|Nifty 50"})",
          R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_fo|35001,nse_fo|35002"})",
          R"({"event":"subscribeExchange"})"}));
  EXPECT_EQ(replay.back(), R"({"event":"subscribeExchange"})");
}

TEST_F(SFeedClientTest, ClosedConsumerQueueLeadsToReconnectCycles) {
  connect();
  // Drops the reading end of the message queue. The worker notices when it has a message to
  // deliver and then starts over with a new connection, so each round pushes one frame and waits
  // for one more authentication.
  client_.messages.reset();
  for (std::size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(feed_.wait_for_authenticated(round, 3000ms));
    ASSERT_TRUE(eventually([&] { return connected(); }));
    ASSERT_GE(feed_.push_binary(sf::header_frame(6511, 1)), 1u);
    ASSERT_TRUE(feed_.wait_for_authenticated(round + 1, 3000ms));
  }
}

TEST_F(SFeedClientTest, DisconnectEndsTheWorkerAndLeavesFreshQueues) {
  connect();
  // The handle and the reading end are kept from before the disconnect, to see what holders of the
  // old queues find afterwards: a send is refused, and a read ends at once with nothing instead of
  // hanging.
  const auto old_handle = client_.handle();
  auto old_messages = std::move(*client_.messages);
  rt_.block_on(kotak_sfeed_disconnect(client_));
  EXPECT_FALSE(client_.worker);
  EXPECT_FALSE(connected());
  // The disconnect puts new queue ends into the client, which the connect below hands to a new
  // worker.
  EXPECT_TRUE(client_.command_receiver && client_.message_sender && client_.messages);
  auto sent = rt_.block_on(kotak_feed_send(old_handle, {{"nse_cm", "1"}}, FeedIntent::Scrips));
  ASSERT_FALSE(sent);
  EXPECT_EQ(display(sent.error()), "feed error: client disconnected");
  EXPECT_FALSE(rt_.block_on(rt::timeout(1s, old_messages.recv())).value());
  // The client can connect again on the fresh queues.
  connect();
  EXPECT_TRUE(connected());
}

// A reconnecting worker reads `Close` at once, whatever it is waiting for.
TEST_F(SFeedClientTest, DisconnectDuringReconnectReturnsWithinASecond) {
  // With a pause of 5 s, a return within 1 s shows that the disconnect interrupts the pause.
  client_.reconnect.delay = 5s;
  connect();
  feed_.drop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  auto start = std::chrono::steady_clock::now();
  rt_.block_on(kotak_sfeed_disconnect(client_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // And while an attempt waits for an authentication reply that never comes.
  client_.reconnect.delay = 10ms;
  // Now the wait to interrupt is the read of the authentication reply, 10 s long, as the fake gets
  // a script without replies. The script is changed after the connect, so that the first
  // authentication still succeeds.
  client_.timings.auth_read = 10s;
  connect();
  const auto sessions = feed_.sessions();
  feed_.set_auth({{}});
  feed_.drop();
  ASSERT_TRUE(feed_.wait_for_sessions(sessions + 1, 2000ms));
  ASSERT_TRUE(feed_.wait_for_authenticated(sessions + 1, 2000ms));  // the frame arrived
  start = std::chrono::steady_clock::now();
  rt_.block_on(kotak_sfeed_disconnect(client_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A feed kept down past a round of attempts: one line per failed round, one notice, commands
// answered as disconnected meanwhile; restored, it comes back by itself (no connect, no new
// sign-in) and prices flow again.
TEST_F(SFeedClientTest, AFeedKeptDownPastItsAttemptsComesBackByItself) {
  auto sink = std::make_shared<flog::CaptureSink>();
  flog::logger().install(sink, flog::Filter(flog::Level::Info));
  std::atomic<int> notified{0};
  std::atomic<int> up{0};
  client_.on_disconnected = [&] { ++notified; };
  client_.on_connected = [&] { ++up; };
  // Rounds of five attempts with very short pauses, so several rounds fit into the test.
  client_.reconnect = {5, 10ms, 40ms};
  connect();
  EXPECT_EQ(up.load(), 1);
  ASSERT_TRUE(request({{"nse_cm", "1"}, {"nse_cm", "3"}}));
  feed_.refuse_upgrade(503);
  feed_.drop();
  // Counts by the start of the message, because the error text at the end of a line can vary.
  const auto count = [&](std::string_view prefix) {
    std::size_t n = 0;
    for (auto& e : sink->events()) n += e.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  // Past the first round of five and well into the second.
  ASSERT_TRUE(eventually(
      [&] { return count("reconnect failed: feed error: websocket connect failed: ") >= 8; },
      5000ms));
  // Eight failures are a full round of five and three of the next. The callback has still run
  // once, for the loss of the connection and not for attempts or rounds.
  EXPECT_EQ(notified.load(), 1);
  EXPECT_FALSE(connected());
  EXPECT_GE(count("SFeed reconnect attempts exhausted; the market feed is down"), 1u);
  for (auto& e : sink->events()) {
    if (e.message == "SFeed reconnect attempts exhausted; the market feed is down") {
      EXPECT_EQ(e.level, flog::Level::Error);
    }
  }

  // Down: a Subscribe is answered, an Unsubscribe booked.
  auto [tx, rx] = rt::oneshot::channel<FeedResult>();
  ASSERT_TRUE(rt_.block_on(client_.commands.send(SFeedCommand(std::in_place_type<Subscribe>,
                                                              InstrumentItems{{"nse_cm", "2"}},
                                                              FeedIntent::Scrips, std::move(tx)))));
  auto answer = rt_.block_on(rx.recv());
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(display(answer->error()), "feed error: Kotak market feed is disconnected");
  ASSERT_TRUE(
      rt_.block_on(kotak_feed_send(client_.handle(), {{"nse_cm", "1"}}, FeedIntent::Scrips)));
  // The unsubscribe gets no answer, so the book is polled under its lock until nse_cm 1 has gone
  // and nse_cm 3 is left.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(client_.subscribed->mu);
    return client_.subscribed->entries.size() == 1;
  }));

  // Restored: the worker gets back on its own with the same session and replays what is left.
  const auto authed = feed_.authenticated_sessions();
  const auto before = feed_.texts().size();
  feed_.refuse_upgrade(0);
  ASSERT_TRUE(feed_.wait_for_authenticated(authed + 1, 5000ms));
  ASSERT_TRUE(eventually([&] { return connected(); }, 5000ms));
  EXPECT_EQ(up.load(), 2);
  EXPECT_EQ(notified.load(), 1);
  ASSERT_TRUE(feed_.wait_for_texts(before + 2, 3000ms));
  auto replay = texts_since(before);
  EXPECT_NE(replay[0].find(R"("auth":"sid-1")"), std::string::npos);
  // One token is left: 1 was removed while the feed was down, and 2 was refused and so never
  // entered the book.
  EXPECT_EQ(replay[1], R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_cm|3"})");
  ASSERT_GE(feed_.push_binary(status_frames(1, 1)), 1u);
  auto price = next_message();
  ASSERT_TRUE(price);
  EXPECT_EQ(std::get<Status>(*price).exchange_segment, "nse_cm");
  // The logger is shared by the whole process, so the capture is removed for the tests that
  // follow.
  flog::logger().reset();
}

// A connect while the worker waits for its next attempt makes it try at once.
TEST_F(SFeedClientTest, AConnectWakesAWorkerWaitingToReconnect) {
  // An hour of pause: a reconnect within the test's 3 s can come only from the second connect.
  client_.reconnect.delay = std::chrono::hours(1);
  connect();
  const auto authed = feed_.authenticated_sessions();
  feed_.drop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  EXPECT_EQ(feed_.authenticated_sessions(), authed);
  connect();  // the worker is there: it is woken, nothing else is opened here
  ASSERT_TRUE(feed_.wait_for_authenticated(authed + 1, 3000ms));
  ASSERT_TRUE(eventually([&] { return connected(); }));
}

// Commands arriving every 100 ms never cancel an authentication in progress: the page that keeps
// subscribing gets its feed back after one authentication.
TEST_F(SFeedClientTest, CommandsEveryHundredMillisecondsDoNotHoldOffTheReconnect) {
  client_.reconnect.delay = 10ms;
  client_.timings.auth_read = 2s;
  connect();
  auto slow = SfeedAuthScript::standard();
  // An authentication takes longer than the gap between two commands, so several commands arrive
  // while it runs. If a command restarted it, it could not finish as long as they kept coming.
  slow.delay = 250ms;  // longer than the gap between two commands
  feed_.set_auth(slow);
  const auto sessions = feed_.sessions();
  feed_.drop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  auto handle = client_.handle();
  // Sixty rounds of at least 100 ms outlast the 5 s allowed for the reconnect, so commands keep
  // arriving for as long as the test waits.
  std::thread page([&] {
    for (int i = 0; i < 60 && !stop; ++i) {
      (void)rt_.block_on(kotak_feed_send(handle, {{"nse_cm", "9"}}, FeedIntent::Scrips));
      auto r = rt_.block_on(kotak_feed_request(handle, {{"nse_cm", "8"}}, FeedIntent::Scrips));
      if (!r) ++refused;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The result is kept and checked after the join. A failed ASSERT would leave the test here with
  // the thread still running, and destroying a joinable std::thread ends the program.
  const bool back = eventually([&] { return connected(); }, 5000ms);
  stop = true;
  page.join();
  ASSERT_TRUE(back);
  EXPECT_GE(refused.load(), 1);               // answered "disconnected" meanwhile, not left waiting
  EXPECT_EQ(feed_.sessions(), sessions + 1);  // one attempt, never restarted
}

// --- subscriptions

TEST(SFeedFramesTest, ExactTexts) {
  const InstrumentItems two = {{"nse_fo", "35001"}, {"nse_fo", "35002"}};
  const std::string frame = kotak_sfeed_subscribe_frame(two, FeedIntent::Scrips);
  EXPECT_EQ(
      frame,
      R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_fo|35001,nse_fo|35002"})");
  EXPECT_EQ(std::string("nse_fo|35001,nse_fo|35002").size(), 25u);
  EXPECT_EQ(kotak_sfeed_unsubscribe_frame(two, FeedIntent::Depth),
            R"({"event":"unsubscribeDepth","inputtoken":"nse_fo|35001,nse_fo|35002"})");
  EXPECT_EQ(kotak_sfeed_exchange_frame(), R"({"event":"subscribeExchange"})");
  // The numbers are fixed because the book stores the kind as a plain number: 0 is Scrips and 2 is
  // Depth in the entries the tests below write and look up.
  const std::tuple<FeedIntent, int, const char*, const char*> kinds[] = {
      {FeedIntent::Scrips, 0, "subscribeScrips", "unsubscribeScrips"},
      {FeedIntent::ScripsLite, 1, "subscribeScripsLite", "unsubscribeScripsLite"},
      {FeedIntent::Depth, 2, "subscribeDepth", "unsubscribeDepth"},
      {FeedIntent::FullDepth, 3, "subscribeFullDepth", "unsubscribeFullDepth"},
      {FeedIntent::Indices, 4, "subscribeIndices", "unsubscribeIndices"},
  };
  for (auto [kind, value, sub, unsub] : kinds) {
    EXPECT_EQ(static_cast<int>(kind), value);
    EXPECT_EQ(kotak_subscribe_event(kind), sub);
    EXPECT_EQ(kotak_unsubscribe_event(kind), unsub);
  }
  // Pending keys are lower-cased, so that a confirmation that spells its keys as NSE_FO still
  // matches them.
  EXPECT_EQ(kotak_sfeed_pending_keys({{"NSE_FO", "Nifty 50"}}),
            (std::set<std::string>{"nse_fo|nifty 50"}));
}

// An empty request succeeds even without a connection, as there is nothing to do. A real one fails
// at once and does not open a connection by itself.
TEST_F(SFeedClientTest, RequestsWhileDisconnected) {
  EXPECT_TRUE(request({}));
  auto r = request({{"nse_fo", "35001"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: Kotak market feed is disconnected");
  EXPECT_EQ(feed_.sessions(), 0u);
}

TEST_F(SFeedClientTest, BookedItemsSendNothingAndTheLimitCountsInstruments) {
  connect();
  ASSERT_TRUE(feed_.wait_for_texts(1, 1000ms));
  ASSERT_TRUE(request({{"nse_fo", "35001"}}));
  const auto after_first = feed_.texts().size();
  // The item is in the book already, so the request succeeds without a frame. The pause below
  // gives a wrongly sent frame time to arrive.
  EXPECT_TRUE(request({{"nse_fo", "35001"}}));
  EXPECT_TRUE(request({}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(feed_.texts().size(), after_first);

  // Replaces the book directly, under its lock, instead of subscribing thousands of items. This
  // also removes the entry for 35001.
  auto fill = [&](std::size_t n) {
    std::lock_guard lk(client_.subscribed->mu);
    client_.subscribed->entries.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // The same instrument under two kinds counts once.
      client_.subscribed->entries.emplace("bse_cm", std::to_string(i), 0);
      client_.subscribed->entries.emplace("bse_cm", std::to_string(i), 2);
    }
  };
  // The limit is checked against book and request together: 2,999 + 2 is 3,001 and is refused
  // before a frame goes out. With 2,998 the sum is exactly 3,000 and passes, although the book
  // then holds 5,996 entries, two per instrument.
  fill(2999);
  auto r = request({{"nse_fo", "1"}, {"nse_fo", "2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KotakError::Kind::Input);
  EXPECT_EQ(display(r.error()), "Kotak supports 3,000 subscribed instruments per connection");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(feed_.texts().size(), after_first);
  fill(2998);
  EXPECT_TRUE(request({{"nse_fo", "1"}, {"nse_fo", "2"}}));
  EXPECT_EQ(feed_.texts().size(), after_first + 1);
}

TEST_F(SFeedClientTest, ConfirmationForms) {
  struct Case {
    const char* name;
    SfeedAckScript ack;
    std::optional<std::string> error;
  };
  using F = SfeedAckScript::Form;
  // Only the integer 0 counts as success in error_code; 0.0 and the text "0" are refusals. The
  // trading_symbols form needs no error_code. A reply that confirms one of the two items is not a
  // refusal, so the client waits for the other until the time runs out.
  const Case cases[] = {
      {"error_code 0 and upper-case data keys", {F::ErrorCodeData, 0}, std::nullopt},
      {"Kotak's trading_symbols form", {F::TradingSymbols, nullptr}, std::nullopt},
      {"neither error_code nor trading_symbols",
       {F::Neither, nullptr},
       "feed error: Kotak rejected the market subscription"},
      {"data without error_code",
       {F::ErrorCodeData, nullptr},
       "feed error: Kotak rejected the market subscription"},
      {"error_code 1", {F::ErrorCodeData, 1}, "feed error: Kotak rejected the market subscription"},
      {"error_code 0.0",
       {F::ErrorCodeData, 0.0},
       "feed error: Kotak rejected the market subscription"},
      {"error_code \"0\"",
       {F::ErrorCodeData, "0"},
       "feed error: Kotak rejected the market subscription"},
      {"partial confirmation",
       {F::ErrorCodeData, 0, 1},
       "feed error: Kotak market subscription confirmation timed out"},
      {"no reply",
       {F::ErrorCodeData, 0, std::nullopt, true},
       "feed error: Kotak market subscription confirmation timed out"},
  };
  connect();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.set_ack(c.ack);
    // New tokens for each case: an item already in the book would send no frame, and the scripted
    // reply would not be tested.
    const InstrumentItems items = {{"nse_fo", "1" + std::to_string(n)},
                                   {"nse_fo", "2" + std::to_string(n)}};
    ++n;
    auto r = request(items);
    bool booked;
    {
      // The worker writes the book on its own thread, so the test takes the lock to look. Items
      // enter the book on confirmation, not when they are sent.
      std::lock_guard lk(client_.subscribed->mu);
      booked = client_.subscribed->entries.contains({"nse_fo", items[0].token, 0});
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()), *c.error);
      EXPECT_FALSE(booked);
    } else {
      ASSERT_TRUE(r) << display(r.error());
      EXPECT_TRUE(booked);
    }
    // The normal acknowledgement is back before the reconnect, so the replay after a failed case
    // and the next case meet a working feed.
    feed_.set_ack({});
    ASSERT_TRUE(eventually([&] { return connected(); }));  // a failure forces a reconnect
  }
}

TEST_F(SFeedClientTest, UnconfirmedSubscriptionReconnectsAndReplaysOnlyTheBookedItems) {
  connect();
  ASSERT_TRUE(request({{"nse_fo", "35001"}}));
  // The fake receives the subscription but does not acknowledge it.
  feed_.set_ack({SfeedAckScript::Form::ErrorCodeData, 0, std::nullopt, true});
  const auto sessions = feed_.sessions();
  auto r = request({{"nse_fo", "35002"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: Kotak market subscription confirmation timed out");
  // The connection is already given up when the request returns, because the client cannot know
  // what the feed made of the subscription. A new connection with the replayed book brings both
  // sides back to the same state.
  EXPECT_FALSE(connected());
  feed_.set_ack({});
  const auto before = feed_.texts().size();
  ASSERT_TRUE(feed_.wait_for_sessions(sessions + 1, 3000ms));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // Two frames: the authentication and the confirmed 35001. The caller of 35002 was told of the
  // failure and has to ask again.
  auto replay = texts_since(before);
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[1],
            R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_fo|35001"})");
}

// Market data read while a subscription waits for its confirmation waits for room like any other;
// only what still finds none by the confirmation's deadline is dropped, counted and logged once.
TEST_F(SFeedClientTest, DataDuringAConfirmationWaitsForRoomAndIsCountedWhenDropped) {
  auto sink = std::make_shared<flog::CaptureSink>();
  flog::logger().install(sink, flog::Filter(flog::Level::Info));
  const auto warnings = [&] {
    std::size_t n = 0;
    for (auto& e : sink->events()) {
      n += e.message == "SFeed message queue full; market data dropped until it drains" ? 1 : 0;
    }
    return n;
  };
  connect();
  feed_.set_ack({SfeedAckScript::Form::ErrorCodeData, 0, std::nullopt, true});
  // Runs as a task of its own, since the request blocks until it is confirmed or times out and the
  // test has to push data meanwhile.
  auto pending = rt::spawn(
      rt_.executor(), kotak_feed_request(client_.handle(), {{"nse_fo", "9"}}, FeedIntent::Scrips));
  ASSERT_TRUE(feed_.wait_for_texts(2, 1000ms));
  ASSERT_GE(feed_.push_binary(sf::header_frame(6511, 9)), 1u);
  // The limit of 300 ms is shorter than the 400 ms the confirmation may take, so the message must
  // be delivered while the subscription is still pending.
  auto m = next_message(300ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Status>(*m).exchange_segment, "mcx_fo");
  (void)rt_.block_on(pending.join());

  // A full queue (256 waiting messages) during a confirmation: what arrives waits for the room
  // the consumer makes, and nothing is lost.
  feed_.set_ack({});
  client_.timings.confirmation = 5s;
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // 256 messages fill the queue exactly, and the pause gives the worker time to put them there
  // before the subscription starts.
  for (int i = 0; i < 256; ++i) ASSERT_GE(feed_.push_binary(sf::header_frame(6511, 1)), 1u);
  std::this_thread::sleep_for(200ms);
  feed_.set_ack({SfeedAckScript::Form::ErrorCodeData, 0, std::nullopt, true});
  const auto texts = feed_.texts().size();
  pending = rt::spawn(rt_.executor(),
                      kotak_feed_request(client_.handle(), {{"nse_fo", "10"}}, FeedIntent::Scrips));
  ASSERT_TRUE(feed_.wait_for_texts(texts + 1, 2000ms));
  ASSERT_GE(feed_.push_binary(status_frames(3, 9)), 1u);
  // Takes three of the 256 waiting messages, which leaves 253 and makes room for the three just
  // pushed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_message());  // room for the three
  // The fake's own acknowledgement is off, so the confirmation is sent by hand once there is room.
  // It comes behind the market data on the same socket, so the client reaches it after it has
  // dealt with the three messages.
  ASSERT_GE(feed_.push_text(R"({"message_code":1109,"error_code":0,"data":{"NSE_FO|10":"10"}})"),
            1u);
  auto confirmed = rt_.block_on(pending.join());
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(*confirmed);
  // Order is kept across the stall: first the 253 older nse_cm messages, then the three mcx_fo
  // ones.
  for (int i = 0; i < 253; ++i) {
    auto got = next_message();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::get<Status>(*got).exchange_segment, "nse_cm");
  }
  for (int i = 0; i < 3; ++i) {
    auto got = next_message();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::get<Status>(*got).exchange_segment, "mcx_fo");
  }
  EXPECT_EQ(client_.dropped_messages->load(), 0u);
  EXPECT_EQ(warnings(), 0u);

  // Still full at the confirmation's deadline: dropped, counted, one line for the stall.
  client_.timings.confirmation = 300ms;
  // A new connection gives empty queues and a worker that starts with the shorter limit.
  rt_.block_on(kotak_sfeed_disconnect(client_));
  connect();
  for (int i = 0; i < 256; ++i) ASSERT_GE(feed_.push_binary(sf::header_frame(6511, 1)), 1u);
  std::this_thread::sleep_for(200ms);
  const auto sent = feed_.texts().size();
  pending = rt::spawn(rt_.executor(),
                      kotak_feed_request(client_.handle(), {{"nse_fo", "11"}}, FeedIntent::Scrips));
  ASSERT_TRUE(feed_.wait_for_texts(sent + 1, 2000ms));
  // Nobody reads this time, so the three messages find no room before the 300 ms are over.
  ASSERT_GE(feed_.push_binary(status_frames(3, 9)), 1u);
  auto r = rt_.block_on(pending.join());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The exact number dropped depends on timing, but there is one warning for the stall, not one
  // per message.
  EXPECT_GE(client_.dropped_messages->load(), 1u);
  EXPECT_EQ(warnings(), 1u);
  // The 256 queued messages are untouched. After them the queue is empty, so what was dropped does
  // not turn up later.
  for (int i = 0; i < 256; ++i) {
    auto got = next_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Status>(*got).exchange_segment, "nse_cm");
  }
  EXPECT_FALSE(next_message(300ms));
  flog::logger().reset();
}

TEST_F(SFeedClientTest, CommandsWhileDisconnectedTakeEffectOnReconnect) {
  // Leaves time to issue both commands between the drop and the next attempt.
  client_.reconnect.delay = 300ms;
  connect();
  ASSERT_TRUE(request({{"nse_fo", "35001"}}));
  ASSERT_TRUE(request({{"nse_fo", "35002"}}));
  const auto authed = feed_.authenticated_sessions();
  feed_.drop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  ASSERT_TRUE(
      rt_.block_on(kotak_feed_send(client_.handle(), {{"nse_fo", "35001"}}, FeedIntent::Scrips)));
  ASSERT_TRUE(rt_.block_on(kotak_sfeed_subscribe_exchange(client_)));
  const auto before = feed_.texts().size();
  ASSERT_TRUE(feed_.wait_for_authenticated(authed + 1, 3000ms));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // The fake records what it reads on its own thread; let it catch up with the replay.
  ASSERT_TRUE(feed_.wait_for_texts(before + 3, 3000ms));
  // The replay shows the book as the commands left it: 35001 is gone, 35002 is subscribed again
  // and the exchange subscription follows last.
  auto replay = texts_since(before);
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[1],
            R"({"ack_symbol":true,"event":"subscribeScrips","inputtoken":"nse_fo|35002"})");
  EXPECT_EQ(replay[2], R"({"event":"subscribeExchange"})");

  // While connected an unsubscribe goes out and leaves the book.
  ASSERT_TRUE(
      rt_.block_on(kotak_feed_send(client_.handle(), {{"nse_fo", "35002"}}, FeedIntent::Scrips)));
  ASSERT_TRUE(feed_.wait_for_texts(before + 4, 1000ms));
  EXPECT_EQ(feed_.texts().back(), R"({"event":"unsubscribeScrips","inputtoken":"nse_fo|35002"})");
  // The frame can reach the fake before the worker has changed the book, so the book is polled.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(client_.subscribed->mu);
    return client_.subscribed->entries.empty();
  }));
}

TEST(SFeedHandleTest, ReplyDroppedAndQueueClosed) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::mpsc::channel<SFeedCommand>(kCommandQueueSize);
  // A handle made by hand, without a client or a worker. Its flag says connected throughout, so
  // the errors below come from the queue and the reply channel and not from the flag.
  KotakFeedHandle handle{tx, std::make_shared<std::atomic<bool>>(true)};
  // A worker that takes the command and drops its reply channel.
  auto taker = rt::spawn(runtime.executor(), [&rx]() -> rt::Task<void> {
    auto c = co_await rx.recv();
    (void)c;
  });
  auto r = runtime.block_on(kotak_feed_request(handle, {{"nse_cm", "1"}}, FeedIntent::Scrips));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: Kotak subscription worker stopped");
  (void)runtime.block_on(taker.join());

  // With the queue closed a request reports the feed as disconnected, while a plain send reports
  // that the client is gone. An empty send succeeds even now, because it does not need the queue.
  rx.close();
  r = runtime.block_on(kotak_feed_request(handle, {{"nse_cm", "1"}}, FeedIntent::Scrips));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: Kotak market feed is disconnected");
  r = runtime.block_on(kotak_feed_send(handle, {{"nse_cm", "1"}}, FeedIntent::Scrips));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "feed error: client disconnected");
  EXPECT_TRUE(runtime.block_on(kotak_feed_send(handle, {}, FeedIntent::Scrips)));
}

// The fake login names the feed; the feed accepts the sid that login issued.
TEST(SFeedFakeLoginTest, FeedUrlOfTheFakeLogin) {
  rt::Runtime runtime(2);
  testing::fakes::kotak::FakeKotak kotak;
  // Cutting four characters removes "http" and keeps "://" with host and port, so the expected
  // address is the login server's own with the scheme ws and the feed's path.
  EXPECT_EQ(kotak.sfeed().url(), "ws" + kotak.base_url().substr(4) + "/betafeed");
}

}  // namespace
