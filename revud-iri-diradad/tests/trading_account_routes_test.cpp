// The Kotak positions, trades, holdings, account and health routes, sent into the router of a
// real start with the fake Kotak behind it; the events of a positions refresh at both ends of the
// trading relay; HEAD of the health route over a real server.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "testing/fakes/kotak/fake_kotak_portfolio.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"
#include "testing/fakes/kotak/fake_order_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace fk = testing::fakes::kotak;
namespace me = revud_iri_diradad::module_events;
using testing::fakes::FakeReply;

// A body that is not JSON comes back as a JSON string holding its text, so a failed comparison
// prints what was really received instead of dereferencing an empty parse result.
json body_of(const net::Response& r) {
  auto v = foundation::json::parse(r.body);
  return v ? *v : json("unreadable: " + r.body);
}

// A position item of Kotak's book: `bought` at 100.0 each, `sold` at 120.0 each.
json item(std::string symbol, std::string token, std::string product, std::int64_t bought,
          std::int64_t sold = 0) {
  // Quantities and amounts are texts, and the amounts follow from the quantities: 150 bought and
  // 75 sold give buyAmt "15000.00" and sellAmt "9000.00". The tests rely on net quantity being
  // bought minus sold.
  return {{"actId", "YX1AB"},
          {"exSeg", "nse_fo"},
          {"trdSym", std::move(symbol)},
          {"tok", std::move(token)},
          {"prod", std::move(product)},
          {"flBuyQty", std::to_string(bought)},
          {"flSellQty", std::to_string(sold)},
          {"buyAmt", std::to_string(bought * 100) + ".00"},
          {"sellAmt", std::to_string(sold * 120) + ".00"},
          {"lotSz", "75"},
          {"multiplier", "1"}};
}

// Three positions, two of them on one symbol, listed out of symbol order.
const std::vector<json>& book() {
  // The BANKCE row is oversold on purpose: 30 bought and 60 sold must come out as a net quantity
  // of -30. The two NIFTYPE rows share a token and differ in product, so a context keyed by symbol
  // or token alone would lose one of them.
  static const std::vector<json> items = {item("NIFTYPE", "501", "NRML", 75),
                                          item("BANKCE", "502", "MIS", 30, 60),
                                          item("NIFTYPE", "501", "MIS", 150, 75)};
  return items;
}

// Fixture for the account routes. Its helpers turn replies and event channels into plain JSON
// values that the tests can compare whole.
class KotakTradingAccountRoutesTest : public KotakRoutesTest {
 protected:
  // Installs the sample replies before a test body runs. A test that needs a particular book calls
  // serve_positions afterwards.
  KotakTradingAccountRoutesTest() { fk::serve_portfolio_samples(kotak_); }

  // Every record the module channel or the hub stream holds now, in order.
  static std::vector<me::KotakEventPtr> drain(me::ModuleReceiver& in) {
    // Takes what is already queued and stops at the first try_recv that yields nothing. It does
    // not wait, so a record that another task has yet to send is missed.
    std::vector<me::KotakEventPtr> out;
    while (auto r = in.try_recv()) out.push_back(*r);
    return out;
  }
  static std::vector<json> drain(rt::broadcast::Receiver<me::Envelope>& in) {
    // The hub stream hands out shared envelopes; the double dereference copies the JSON out, so
    // the result does not depend on the envelope staying alive.
    std::vector<json> out;
    while (auto r = in.try_recv()) out.push_back(**r);
    return out;
  }
  std::uint64_t revision_of(const net::Response& r) {
    // A reply without the member reads as revision 0, which can never pass a "greater than" check,
    // so a missing revision fails the test.
    return body_of(r).value("positions_revision", std::uint64_t{0});
  }
  std::vector<std::string> symbols_and_products(const json& rows) {
    std::vector<std::string> out;
    // Joining symbol and product keeps rows on one symbol apart, as in "NIFTYPE/MIS" and
    // "NIFTYPE/NRML".
    for (const auto& row : rows)
      out.push_back(row.value("trading_symbol", "") + "/" + row.value("product_type", ""));
    return out;
  }
};

// --- positions

TEST_F(KotakTradingAccountRoutesTest, RefreshReplacesTheContextWithAGrowingRevision) {
  auto& r = backend();
  store_trade_session(r);
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, book()));
  // Read before the first request, so the test needs to know only that the revision grows, not
  // where it starts.
  const std::uint64_t first = r.state->trading->positions.revision.load();

  auto one = get("/api/trading/positions");
  ASSERT_EQ(one.status, 200) << one.body;
  const json reply = body_of(one);
  EXPECT_EQ(reply["success"], true);
  ASSERT_TRUE(reply["data"].is_array());
  // By trading symbol; the two NIFTYPE rows side by side.
  const std::vector<std::string> sorted = {"BANKCE/MIS", "NIFTYPE/NRML", "NIFTYPE/MIS"};
  // Sorting by symbol leaves the order of the two NIFTYPE rows open, so both orders are accepted.
  const std::vector<std::string> other = {"BANKCE/MIS", "NIFTYPE/MIS", "NIFTYPE/NRML"};
  const auto got = symbols_and_products(reply["data"]);
  EXPECT_TRUE(got == sorted || got == other) << reply.dump();
  // Row 0 is BANKCE after sorting: 30 bought less 60 sold is -30.
  EXPECT_EQ(reply["data"][0]["net_qty"], -30);
  EXPECT_EQ(reply["data"][0]["account_id"], "YX1AB");
  EXPECT_GT(revision_of(one), first);
  EXPECT_EQ(logged("position context replaced with 3 positions").size(), 1u);

  // The same book again: the rows stay, the revision still grows.
  auto two = get("/api/trading/positions");
  ASSERT_EQ(two.status, 200);
  EXPECT_GT(revision_of(two), revision_of(one));
  // Only the rows are compared here, because the whole bodies differ in their revision.
  EXPECT_EQ(body_of(two)["data"], reply["data"]);
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 2u);

  // The local route answers the same rows and revision without asking Kotak.
  auto local = get("/api/trading/positions/local");
  ASSERT_EQ(local.status, 200);
  // The whole bodies are compared, so the local route must repeat the revision of the second
  // refresh as well as its rows.
  EXPECT_EQ(body_of(local), body_of(two));
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 2u);
}

// Fifty reads that overlap one fetch must cause a single call to Kotak and all carry the revision
// which that fetch published.
TEST_F(KotakTradingAccountRoutesTest, ConcurrentReadsShareOneRefreshAndAnswerWhatItPublished) {
  auto& r = backend();
  store_trade_session(r);
  FakeReply slow = fk::positions_reply(fk::PositionsShape::DataArray, book());
  // The delay keeps the first fetch in flight while the other reads arrive. With an instant reply
  // some reads could come after its end and start a fetch of their own.
  slow.delay = std::chrono::milliseconds(500);
  fk::serve_positions(kotak_, slow);
  std::vector<rt::JoinHandle<net::Response>> reads;
  // The reads are spawned and joined later, because a plain get waits for its answer and the
  // requests would then never overlap.
  for (int i = 0; i < 50; ++i) {
    reads.push_back(
        rt::spawn(rt_.executor(), r.router(net::Request("GET", "/api/trading/positions"))));
  }
  std::vector<std::uint64_t> revisions;
  for (auto& read : reads) {
    auto reply = rt_.block_on(read.join());
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    revisions.push_back(revision_of(*reply));
  }
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 1u);
  // Counts the revisions equal to the first one; 50 means that no read saw an older or newer
  // context.
  EXPECT_EQ(std::count(revisions.begin(), revisions.end(), revisions.front()), 50);
  EXPECT_EQ(logged("position context replaced with 3 positions").size(), 1u);

  // A read after the refresh has ended asks Kotak again.
  ASSERT_EQ(get("/api/trading/positions").status, 200);
  // Shows that sharing ends with the fetch: the answer is not cached, so the call count goes from
  // 1 to 2.
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 2u);
}

TEST_F(KotakTradingAccountRoutesTest, RefreshPublishesPositionThenSnapshotAndClientsGetOne) {
  auto& r = backend();
  store_trade_session(r);
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, book()));
  // Both subscriptions are made before the request, so that the records of this refresh reach
  // them.
  auto module = r.state->trading_events.subscribe();
  auto stream = r.trading_events.subscribe();

  auto answer = get("/api/trading/positions");
  ASSERT_EQ(answer.status, 200);
  const json reply = body_of(answer);

  // Drained without waiting: both module records must already be queued when the route answers.
  const auto records = drain(module);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->event, "position");
  EXPECT_EQ(records[0]->data, reply["data"]);
  EXPECT_EQ(records[1]->event, "position_snapshot");
  ASSERT_TRUE(records[1]->data.is_object());
  EXPECT_EQ(records[1]->data["revision"], reply["positions_revision"]);
  EXPECT_EQ(records[1]->data["positions"], reply["data"]);

  // The relay drops the first and forwards the second as "position", rows normalised.
  std::vector<json> forwarded;
  // The relay forwards on its own time, so the stream is polled. Draining consumes the events,
  // hence each pass appends to the same vector.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain(stream)) forwarded.push_back(std::move(e));
    return !forwarded.empty();
  }));
  // Waits a little longer after the first event. Without this pause a wrongly forwarded second
  // event could arrive after the count was checked.
  std::this_thread::sleep_for(100ms);
  for (auto& e : drain(stream)) forwarded.push_back(std::move(e));
  ASSERT_EQ(forwarded.size(), 1u) << forwarded.back().dump();
  EXPECT_EQ(forwarded[0]["event"], "position");
  EXPECT_EQ(forwarded[0]["data"]["revision"], reply["positions_revision"]);
  ASSERT_EQ(forwarded[0]["data"]["positions"].size(), 3u);
  EXPECT_EQ(forwarded[0]["data"]["positions"][0]["trading_symbol"], "BANKCE");
  // The book says "nse_fo"; the forwarded row must carry the normalised name "NFO".
  EXPECT_EQ(forwarded[0]["data"]["positions"][0]["exchange_segment"], "NFO");
}

// Whatever way a refresh fails, the rows and revision held before must survive and the module
// channel must stay silent.
TEST_F(KotakTradingAccountRoutesTest, FailedRefreshKeepsRowsRevisionAndStreams) {
  auto& r = backend();
  store_trade_session(r);
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, book()));
  // Fills the context first, so that a failure has three rows and a revision it could damage.
  ASSERT_EQ(get("/api/trading/positions").status, 200);
  const json before = body_of(get("/api/trading/positions/local"));
  ASSERT_EQ(before["data"].size(), 3u);

  // A copy of the good book plus one item with an empty product. That single item must make the
  // refresh fail as a whole, not leave three rows or four.
  std::vector<json> unresolved = book();
  unresolved.push_back(item("NOPROD", "503", "", 75));
  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP 500", fk::http_status(500), 500,
       "kotak api error: Kotak API returned HTTP 500 Internal Server Error"},
      {"an item without product", fk::positions_reply(fk::PositionsShape::DataArray, unresolved),
       500, "kotak api error: Kotak positions contained unresolved instruments"},
      {"no list", FakeReply::json(R"({"stat": "ok"})"), 500,
       "kotak api error: Unexpected Kotak positions response"},
      {"session gone", fk::http_status(401), 401,
       "authentication error: Kotak rejected the current credentials or session"},
  };
  // Subscribed after the successful refresh, so any record found at the end must come from one of
  // the failures.
  auto module = r.state->trading_events.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queued reply is used for the next request ahead of the book that is still being served,
    // which would otherwise answer with status 200.
    kotak_.enqueue_rest("GET", fk::kPositionsPath, c.reply);
    auto failed = get("/api/trading/positions");
    EXPECT_EQ(failed.status, c.status);
    // Compared whole, so an error reply may carry neither rows nor a revision.
    EXPECT_EQ(body_of(failed), (json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(body_of(get("/api/trading/positions/local")), before);
  }
  EXPECT_TRUE(drain(module).empty());
}

// For positions "no records" is a successful, empty book, unlike trades and holdings, where the
// same Kotak reply gives status 404.
TEST_F(KotakTradingAccountRoutesTest, NoRecordsIsAnEmptyBookWithBothEvents) {
  auto& r = backend();
  store_trade_session(r);
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, book()));
  // Starts from three rows, so the later empty list proves that old rows are removed and not
  // merely that none were loaded.
  const auto full = get("/api/trading/positions");
  ASSERT_EQ(full.status, 200);
  auto module = r.state->trading_events.subscribe();

  kotak_.enqueue_rest("GET", fk::kPositionsPath, fk::no_records());
  auto empty = get("/api/trading/positions");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(body_of(empty)["data"], json::array());
  // Emptying the book counts as a replacement, so the revision grows here too.
  EXPECT_GT(revision_of(empty), revision_of(full));
  const auto records = drain(module);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->data, json::array());
  EXPECT_EQ(records[1]->data["positions"], json::array());
}

TEST_F(KotakTradingAccountRoutesTest, LocalPositionsNeedASession) {
  auto& r = backend();
  auto without = get("/api/trading/positions/local");
  EXPECT_EQ(without.status, 200);
  // Without a session the route still answers 200; the refusal shows only in success being false,
  // with no error text.
  EXPECT_EQ(without.body, R"({"success":false})");

  store_trade_session(r);
  auto with = get("/api/trading/positions/local");
  ASSERT_EQ(with.status, 200);
  // Before any refresh: no rows, the context's first revision.
  EXPECT_EQ(body_of(with), (json{{"success", true},
                                 {"data", json::array()},
                                 {"positions_revision", r.state->trading->instance}}));
  // Neither call, with or without a session, may reach Kotak.
  EXPECT_TRUE(kotak_.rest_calls().empty());
}

// --- trades and holdings

TEST_F(KotakTradingAccountRoutesTest, TradesAndHoldingsPassKotakRepliesThrough) {
  auto& r = backend();
  store_trade_session(r);
  // Each entry maps our route to the Kotak path it must call and the fixture whose parsed content
  // must come back unchanged as data.
  const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
      {"/api/trading/trades", {fk::kTradesPath, "trade_book.json"}},
      {"/api/trading/holdings", {fk::kHoldingsPath, "holdings.json"}},
  };
  for (const auto& [route, kotak] : cases) {
    SCOPED_TRACE(route);
    const auto& [path, sample] = kotak;
    auto answer = get(route);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(body_of(answer),
              (json{{"success", true}, {"data", *foundation::json::parse(fk::fixture(sample))}}));
    const auto calls = kotak_.rest_calls(path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    // Both headers must hold the values of the stored trade session.
    EXPECT_EQ(calls[0].headers.get("sid"), "trade-sid-1");
    EXPECT_EQ(calls[0].headers.get("Auth"), "trade-token-1");
  }
}

// Kotak's refusals keep their own status and bare text, while a rejected session becomes 401 with
// the "authentication error" prefix.
TEST_F(KotakTradingAccountRoutesTest, TradesAndHoldingsFailuresKeepTheirKinds) {
  auto& r = backend();
  store_trade_session(r);
  struct Case {
    const char* route;
    const char* path;
    FakeReply reply;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/trading/holdings", fk::kHoldingsPath, fk::no_records(), 404, "No Kotak records found"},
      {"/api/trading/trades", fk::kTradesPath, fk::no_records(), 404, "No Kotak records found"},
      {"/api/trading/trades", fk::kTradesPath, fk::http_status(401), 401,
       "authentication error: Kotak rejected the current credentials or session"},
      {"/api/trading/holdings", fk::kHoldingsPath, fk::place_refused("Holdings unavailable"), 400,
       "Holdings unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.error);
    kotak_.enqueue_rest("GET", c.path, c.reply);
    auto answer = get(c.route);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(body_of(answer), (json{{"success", false}, {"error", c.error}}));
  }
}

// --- account and health

TEST_F(KotakTradingAccountRoutesTest, AccountAnswersTheClientCodeTwiceAndTheEnvironment) {
  auto& r = backend();
  auto before = get("/api/trading/account");
  ASSERT_EQ(before.status, 200);
  // Before a session is stored the route still succeeds: the codes are empty texts, not null or
  // missing.
  EXPECT_EQ(
      body_of(before),
      (json{{"success", true}, {"data", {{"ucc", ""}, {"user_id", ""}, {"environment", "prod"}}}}));

  KotakSession s;
  s.token = "trade-token-1";
  s.ucc = "YX1AB";
  // Storing runs on the runtime and is waited for, so the next request is sure to see the session.
  rt_.block_on(r.state->session->store(s));
  auto after = get("/api/trading/account");
  ASSERT_EQ(after.status, 200);
  // One stored client code must appear under both ucc and user_id.
  EXPECT_EQ(body_of(after),
            (json{{"success", true},
                  {"data", {{"ucc", "YX1AB"}, {"user_id", "YX1AB"}, {"environment", "prod"}}}}));
  EXPECT_TRUE(kotak_.rest_calls().empty());
}

// `connected` is the order feed's state (the page's order gate follows it); the market feed has
// a member of its own. Each is read without waiting.
TEST_F(KotakTradingAccountRoutesTest, HealthFollowsTheOrderFeedAndNamesTheMarketFeed) {
  auto& r = backend();
  // Builds the full expected reply. The arguments go order feed first, then market feed, so
  // health(false, true) means that only the market feed is up.
  const auto health = [&](bool order_feed, bool market_feed) {
    return json{
        {"success", true}, {"connected", order_feed}, {"market_feed_connected", market_feed}};
  };
  EXPECT_EQ(body_of(get("/api/trading/health")), health(false, false));

  FakeSfeed market("sid-1", "YX1AB");
  connect_market_feed(r, market);
  EXPECT_EQ(body_of(get("/api/trading/health")), health(false, true));

  fk::FakeOrderFeed orders("tok-1", "sid-1");
  connect_order_feed(r, orders);
  EXPECT_EQ(body_of(get("/api/trading/health")), health(true, true));

  // A market feed that drops leaves the order gate open.
  market.refuse_upgrade(500);
  market.drop();
  // The backend notices the drop in its own time, so the route is polled until the flag changes.
  ASSERT_TRUE(
      eventually([&] { return !body_of(get("/api/trading/health"))["market_feed_connected"]; }));
  EXPECT_EQ(body_of(get("/api/trading/health")), health(true, false));

  // Held by a connect or a shutdown: not connected for that request, and no wait.
  {
    // The guard lives until the end of this block, so the request below runs while the order
    // feed's mutex is taken.
    auto held = r.state->order_feed->mutex.try_lock();
    ASSERT_TRUE(held);
    const auto began = std::chrono::steady_clock::now();
    auto busy = get("/api/trading/health");
    // A route that waited for the mutex could not answer here, since this thread holds it until
    // the request is done.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(busy.status, 200);
    // The market feed is false because it was dropped above; only the order feed's value is
    // affected by the held mutex.
    EXPECT_EQ(body_of(busy), health(false, false));
  }
  // With the mutex free again the route reports true, so the busy answer was not remembered.
  EXPECT_EQ(body_of(get("/api/trading/health")), health(true, false));

  // An order feed that drops closes the gate.
  orders.refuse_upgrade(500);
  orders.drop();
  ASSERT_TRUE(eventually([&] { return !body_of(get("/api/trading/health"))["connected"]; }));
  EXPECT_EQ(body_of(get("/api/trading/health")), health(false, false));
}

TEST_F(KotakTradingAccountRoutesTest, HeadOfHealthOverAServerHasNoBody) {
  auto& r = backend();
  // Port 0 lets the system pick a free port, which is read back for the base address.
  auto listener = net::Listener::bind(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port());
  rt::CancellationToken stop;
  auto server = rt::spawn(rt_.executor(), net::serve(*listener, r.router, {}, stop));
  net::HttpClientOptions o;
  // A proxy set in the environment could otherwise take the request to the loopback address.
  o.use_environment_proxy = false;
  auto client = net::HttpClient::create(std::move(o));
  ASSERT_TRUE(client);

  auto got = rt_.block_on(client->send(net::HttpRequest::get(base + "/api/trading/health")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // The exact text matters, because its length is what HEAD must announce. The keys are in
  // alphabetical order, as nlohmann::json writes them by default.
  EXPECT_EQ(got->body, R"({"connected":false,"market_feed_connected":false,"success":true})");

  auto head_request = net::HttpRequest::get(base + "/api/trading/health");
  head_request.method = "HEAD";
  auto head = rt_.block_on(client->send(std::move(head_request)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // HEAD must announce the length of the body that GET sends, although its own body is empty.
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(got->body.size()));

  // The server is told to stop before it is joined; otherwise the join would just run into the
  // five-second limit.
  stop.cancel();
  (void)rt_.block_on(rt::timeout(5s, server.join()));
}

}  // namespace

// --- balance and margin

class KotakBalanceMarginRoutesTest : public KotakTradingAccountRoutesTest {
 protected:
  // Sets the JSON content type that the margin route insists on: a request without it gets status
  // 415, as a test below checks.
  net::Response post_json(std::string target, std::string body) {
    net::Request request("POST", std::move(target));
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    return call(backend(), std::move(request));
  }
};

// The page's GET without parameters becomes a form POST to Kotak with a fixed jData.
TEST_F(KotakBalanceMarginRoutesTest, BalanceAsksForAllSegmentsExchangesAndProducts) {
  store_trade_session(backend());
  auto answer = get("/api/trading/balance");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(
      body_of(answer),
      (json{{"success", true}, {"data", *foundation::json::parse(fk::fixture("limits.json"))}}));
  const auto calls = kotak_.rest_calls(fk::kLimitsPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // Compared as text and not as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(fk::jdata_text(calls[0]), R"({"seg":"ALL","exch":"ALL","prod":"ALL"})");
  EXPECT_EQ(calls[0].headers.get("sid"), "trade-sid-1");
  EXPECT_EQ(calls[0].headers.get("Auth"), "trade-token-1");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(KotakBalanceMarginRoutesTest, MarginSendsThePayloadTextsInKotaksOrder) {
  store_trade_session(backend());
  // The text stops inside the order_type value, so each case below begins by closing it: leg plus
  // MKT" gives "order_type": "MKT".
  const std::string leg =
      R"({"instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "NRML", )"
      R"("order_type": ")";
  // Numbers become texts in their shortest form: 100 gives "100", 250.0 gives "250", 0.05 gives
  // "0.05", and a missing price gives "0". The quantity -5 and the token with a leading space pass
  // through unchanged, so the route does not trim or range-check them.
  const std::pair<std::string, std::string> cases[] = {
      {leg + R"(MKT", "quantity": 75, "transaction_type": "B"})",
       R"({"brkName":"KOTAK","brnchId":"ONLINE","exSeg":"nse_fo","prc":"0","prcTp":"MKT",)"
       R"("prod":"NRML","qty":"75","tok":"501","trnsTp":"B"})"},
      {leg + R"(L", "quantity": 75, "price": 2.5, "transaction_type": "S"})",
       R"({"brkName":"KOTAK","brnchId":"ONLINE","exSeg":"nse_fo","prc":"2.5","prcTp":"L",)"
       R"("prod":"NRML","qty":"75","tok":"501","trnsTp":"S"})"},
      {leg + R"(SL", "quantity": 150, "price": 100, "transaction_type": "B"})",
       R"({"brkName":"KOTAK","brnchId":"ONLINE","exSeg":"nse_fo","prc":"100","prcTp":"SL",)"
       R"("prod":"NRML","qty":"150","tok":"501","trnsTp":"B"})"},
      {leg + R"(SL-M", "quantity": -5, "price": 250.0, "transaction_type": "S"})",
       R"({"brkName":"KOTAK","brnchId":"ONLINE","exSeg":"nse_fo","prc":"250","prcTp":"SL-M",)"
       R"("prod":"NRML","qty":"-5","tok":"501","trnsTp":"S"})"},
      {R"({"instrument_token": " 11536", "exchange_segment": "bse_cm", "product_type": "CNC", )"
       R"("order_type": "L", "quantity": 1, "price": 0.05, "transaction_type": "B"})",
       R"({"brkName":"KOTAK","brnchId":"ONLINE","exSeg":"bse_cm","prc":"0.05","prcTp":"L",)"
       R"("prod":"CNC","qty":"1","tok":" 11536","trnsTp":"B"})"},
  };
  const json sample = *foundation::json::parse(fk::fixture("check_margin.json"));
  std::size_t sent = 0;
  for (const auto& [body, jdata] : cases) {
    SCOPED_TRACE(body);
    auto answer = post_json("/api/trading/margin", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(body_of(answer), (json{{"success", true}, {"data", sample}}));
    const auto calls = kotak_.rest_calls(fk::kCheckMarginPath);
    // The fake keeps the calls of earlier cases, so the count must rise by one per case and the
    // last call belongs to this one.
    ASSERT_EQ(calls.size(), ++sent);
    EXPECT_EQ(fk::jdata_text(calls.back()), jdata);
  }
}

TEST_F(KotakBalanceMarginRoutesTest, MarginBodiesThatDoNotReadAreRefusedBeforeKotak) {
  store_trade_session(backend());
  auto nfo = post_json("/api/trading/margin",
                       R"({"instrument_token": "501", "exchange_segment": "NFO", )"
                       R"("product_type": "NRML", "order_type": "MKT", "quantity": 75, )"
                       R"("transaction_type": "B"})");
  EXPECT_EQ(nfo.status, 422);
  // Column 53 is the closing quote of "NFO" in the body: the value starts at column 49 and takes
  // five characters with its quotes.
  EXPECT_EQ(nfo.body,
            "Failed to deserialize the JSON body into the target type: exchange_segment: unknown "
            "variant `NFO`, expected one of `nse_cm`, `bse_cm`, `nse_fo`, `bse_fo`, `mcx_fo` at "
            "line 1 column 53");
  // This request has no content type and no body, and it is refused with 415 rather than 422.
  auto plain = call(backend(), net::Request("POST", "/api/trading/margin"));
  EXPECT_EQ(plain.status, 415);
  EXPECT_TRUE(kotak_.rest_calls(fk::kCheckMarginPath).empty());
}

// Kotak's server errors are reported as 500 whatever their number, so 502 becomes 500 with the
// original status kept in the text.
TEST_F(KotakBalanceMarginRoutesTest, BalanceAndMarginFailuresKeepTheirKinds) {
  store_trade_session(backend());
  const std::string leg =
      R"({"instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "NRML", )"
      R"("order_type": "MKT", "quantity": 75, "transaction_type": "B"})";
  struct Case {
    const char* path;
    FakeReply reply;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {fk::kLimitsPath, fk::no_records(), 404, "No Kotak records found"},
      {fk::kCheckMarginPath, fk::no_records(), 404, "No Kotak records found"},
      {fk::kCheckMarginPath, fk::place_refused("Insufficient margin"), 400, "Insufficient margin"},
      {fk::kLimitsPath, fk::http_status(502), 500,
       "kotak api error: Kotak API returned HTTP 502 Bad Gateway"},
      {fk::kCheckMarginPath, fk::http_status(401), 401,
       "authentication error: Kotak rejected the current credentials or session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.error);
    // Both Kotak calls are POST, even though our balance route is a GET.
    kotak_.enqueue_rest("POST", c.path, c.reply);
    // The Kotak path decides which of our routes to ask. The string_view makes this a comparison
    // of characters, not of pointers.
    auto answer = std::string_view(c.path) == fk::kLimitsPath
                      ? get("/api/trading/balance")
                      : post_json("/api/trading/margin", leg);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(body_of(answer), (json{{"success", false}, {"error", c.error}}));
  }
}

// The fake's own check of the margin jData: ours and Kotak's own client's are both accepted.
TEST(FakeKotakMarginCheck, AcceptsBothClientsAndRefusesTheRest) {
  const json ours = {{"brkName", "KOTAK"}, {"brnchId", "ONLINE"}, {"exSeg", "nse_fo"},
                     {"prc", "0"},         {"prcTp", "MKT"},      {"prod", "NRML"},
                     {"qty", "75"},        {"tok", "501"},        {"trnsTp", "B"}};
  // This variant leaves out the two broker keys and adds trgPrc, so those three keys have to be
  // optional in the check.
  json sdk = ours;
  sdk.erase("brkName");
  sdk.erase("brnchId");
  sdk["trgPrc"] = "0";
  json missing = ours;
  missing.erase("tok");
  json number = ours;
  // The same value as a number instead of a text must be refused, which guards the rule that jData
  // values are texts.
  number["qty"] = 75;
  json extra = ours;
  extra["am"] = "NO";
  // An empty first member stands for jData that is absent or unreadable; an empty second one means
  // that no fault is expected.
  const std::pair<std::optional<json>, std::optional<std::string>> cases[] = {
      {ours, std::nullopt},
      {sdk, std::nullopt},
      {missing, "jData lacks tok"},
      {number, "jData qty is not a text"},
      {extra, "jData has an unknown key am"},
      {json::array(), "jData is not an object"},
      {std::nullopt, "jData is missing or is not JSON"},
  };
  for (const auto& [jdata, fault] : cases) {
    EXPECT_EQ(fk::check_margin_jdata_fault(jdata), fault) << (jdata ? jdata->dump() : "none");
  }
  // The check for limits names a missing key in the same way: with seg and exch present, prod is
  // reported.
  EXPECT_EQ(fk::limits_jdata_fault(json{{"seg", "ALL"}, {"exch", "ALL"}}), "jData lacks prod");
}
