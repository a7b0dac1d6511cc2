// The order and position routes through the dispatcher, against the fake Fyers' account over
// real sockets: the order book and positions after a reconciliation and from memory, the health
// report, the payoff's parameters, the batch, cancel-all, cancel and one order's history, a
// cancel that queues behind a batch, and cancellations that settle after their client went away.
#include "fyers-backend/src/routes/frame.h"

#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/payoff.h"
#include "fyers-backend/tests/routes_rig.h"
#include "fyers-backend/tests/trading_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace fyers_test {
namespace {

using nlohmann::json;
using testing::fakes::FakeGate;
namespace fake = testing::fakes::fyers;
using fake::kFakeOrderBookPath;
using fake::kFakeOrderSyncPath;
using fake::kFakePositionsPath;

// Token 101 in the order bodies below belongs to this symbol: the batch test sends 101 and expects
// the leg to reach Fyers under this name.
constexpr std::string_view kRouteSymbol = "NSE:NIFTY101CE";

// Requests go either through route(), which returns the finished reply, or through route_task(),
// which leaves the caller a handle to join or abort. The remaining helpers look at the fake's
// side, so a test can compare what the route answered with what the broker received and now holds.
class FyersTradingRoutes : public TradingRig {
 protected:
  // Rate-limit waits run on the manual clock: it moves on whenever something sleeps on it.
  FyersTradingRoutes()
      : pump_([this] {
          // The 5ms bound lets the loop look at pumped_ again when nothing sleeps, and the second
          // test sees a stop that came during the wait. A sleep of one second on this clock takes
          // four advances of 250ms.
          while (!pumped_) {
            if (steady_->wait_for_sleepers(1, 5ms) && !pumped_) steady_->advance(250ms);
          }
        }) {}
  ~FyersTradingRoutes() override {
    // The thread uses steady_ from the base class, so it has to be joined here, before the base is
    // torn down. Destroying a thread that is still joinable would also end the process.
    pumped_ = true;
    pump_.join();
  }

  RouteReply route(std::string method, std::string target, std::string body = {}) {
    return route_reply(rt_, state_, std::move(method), std::move(target), std::move(body));
  }
  // The same request on a task of its own, which the test may abort (the client going away).
  rt::JoinHandle<foundation::net::Response> route_task(std::string method, std::string target,
                                                       std::string body = {}) {
    net::Request request(std::move(method), std::move(target));
    request.body = std::move(body);
    return rt::spawn(rt_.executor(),
                     fyers_backend::routes::handle_fyers_request(state_, std::move(request)));
  }

  // Places the order at the fake directly, past the routes, and returns its id. It does not count
  // as a POST in sync_calls(): the lock test places one this way and still expects a single POST.
  std::string open_order(std::int64_t qty = 75) {
    return book_.place(
        fake::FakeFyersOrder{std::string(kRouteSymbol), qty, 1, 1, "MARGIN", 90.0, ""});
  }
  // Placing and cancelling share one path at Fyers and differ by method: POST places, DELETE
  // cancels.
  std::vector<fake::FyersRestCall> sync_calls(std::string_view method) const {
    std::vector<fake::FyersRestCall> out;
    for (auto& call : fake_.rest_calls(kFakeOrderSyncPath)) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }
  // Reads the fake's own book, not the backend's copy. The tests rely on 1 for a cancelled order,
  // 2 for a filled one and 6 for one still open; 0 means the id was not found.
  int status_at_fake(const std::string& id) const {
    const json book = book_.order_book();
    for (const auto& order : book["orderBook"]) {
      if (order["id"] == id) return order["status"].get<int>();
    }
    return 0;
  }
  // A complete leg in which only the side varies. BUY is expected to arrive at Fyers as side 1
  // with qty 75.
  static std::string limit_leg(std::string_view side) {
    return R"({"exchange":"NFO","instrument_token":101,"order_type":"LIMIT","price":100.0,)"
           R"("product":"NRML","quantity":75,"transaction_type":")" +
           std::string(side) + R"("})";
  }

  // Declared before pump_ because members are initialised in this order: the thread starts in the
  // constructor and reads this flag at once.
  std::atomic<bool> pumped_{false};
  std::thread pump_;
};

TEST_F(FyersTradingRoutes, TheOrderBookIsListedAfterAReconciliationInIdOrder) {
  const auto first = open_order();
  const auto second = open_order(150);
  // The index checks below only mean something if id order is also the order of placing, so that
  // is established first.
  ASSERT_LT(first, second);
  const auto books = book_.served(kFakeOrderBookPath);
  auto listed = route("GET", "/api/trading/orders");
  ASSERT_EQ(listed.status, 200) << listed.text;
  // Exactly one more fetch shows that the listing asked the broker instead of answering from
  // memory.
  EXPECT_EQ(book_.served(kFakeOrderBookPath), books + 1);
  ASSERT_EQ(listed.body["success"], true);
  ASSERT_EQ(listed.body["orders"].size(), 2u) << listed.text;
  EXPECT_EQ(listed.body["orders"][0]["order_id"], first);
  EXPECT_EQ(listed.body["orders"][1]["order_id"], second);
  EXPECT_EQ(listed.body["orders"][1]["quantity"], 150);
  EXPECT_EQ(listed.body["orders"][1]["status"], "OPEN");
  // Two keys, success and orders, so an extra field in the reply would fail here.
  EXPECT_EQ(listed.body.size(), 2u);

  // A reconciliation that fails lists nothing: its text is the answer.
  book_.answer_next(std::string(kFakePositionsPath), fake::fyers_ok({{"netPositions", {}}}));
  // The scripted answer is a successful one whose netPositions is not an array. The order listing
  // fails on it too, because the reconciliation behind it covers positions as well as orders.
  auto failed = route("GET", "/api/trading/orders");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, error_body("Fyers position snapshot was not an array"));
}

TEST_F(FyersTradingRoutes, LocalPositionsAnswerFromMemoryWhileTheBrokerFails) {
  const auto id = open_order();
  // Filling the order before the first request gives the fake a position, so the first snapshot
  // already carries net_qty 75.
  ASSERT_TRUE(book_.fill(id, 75, 101.0));
  auto fresh = route("GET", "/api/trading/positions");
  ASSERT_EQ(fresh.status, 200) << fresh.text;
  ASSERT_EQ(fresh.body["positions"].size(), 1u) << fresh.text;
  EXPECT_EQ(fresh.body["positions"][0]["net_qty"], 75);
  // The same list is sent under two keys, and both have to stay equal.
  EXPECT_EQ(fresh.body["positions"], fresh.body["data"]);
  EXPECT_EQ(fresh.body["synced"], true);
  EXPECT_EQ(fresh.body["synchronizing"], false);

  book_.answer_next(std::string(kFakePositionsPath), fake::fyers_ok({{"netPositions", {}}}));
  auto failed = route("GET", "/api/trading/positions");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, error_body("Fyers position snapshot was not an array"));

  // Counted after the failed refresh, so that any call the local route made would show as a
  // difference.
  const auto calls = fake_.rest_calls().size();
  auto local = route("GET", "/api/trading/positions/local");
  ASSERT_EQ(local.status, 200) << local.text;
  EXPECT_EQ(fake_.rest_calls().size(), calls);
  EXPECT_EQ(local.body, fyers_backend::state::fyers_positions_reply(state()));
  // The failed refresh must leave both the stored positions and their revision as the last good
  // one set them.
  EXPECT_EQ(local.body["positions"], fresh.body["positions"]);
  EXPECT_EQ(local.body["positions_revision"], fresh.body["positions_revision"]);
}

TEST_F(FyersTradingRoutes, HealthTellsTheOrderFeedTheBookAndTheMarketFeedApart) {
  {
    std::lock_guard lock(state().trading_mu);
    // Three intents less the one in flight give pending_unknown 2. Two of the ids differ only in
    // letter case, which pins the listing to byte order: 'B' (66) comes before 'b' (98).
    state().trading.pending_intents["zqb"] = json::object();
    state().trading.pending_intents["zqB"] = json::object();
    state().trading.pending_intents["zqa"] = json::object();
    state().trading.in_flight.insert("zqa");  // being dispatched: not unknown
  }
  const struct {
    const char* name;
    bool order_feed;
    bool market_feed;
    std::string reply;
  } cases[] = {
      {"both feeds", true, true,
       R"({"connected":true,"market_feed_connected":true,"pending_unknown":2,)"
       R"("pending_unknown_ids":["zqB","zqb"],"snapshot_mode":"stream","success":true,)"
       R"("synced":true,"ws_connected":true})"},
      {"order socket down, book synced", false, true,
       R"({"connected":false,"market_feed_connected":true,"pending_unknown":2,)"
       R"("pending_unknown_ids":["zqB","zqb"],"snapshot_mode":"stream","success":true,)"
       R"("synced":true,"ws_connected":false})"},
      {"market socket down", true, false,
       R"({"connected":true,"market_feed_connected":false,"pending_unknown":2,)"
       R"("pending_unknown_ids":["zqB","zqb"],"snapshot_mode":"stream","success":true,)"
       R"("synced":true,"ws_connected":true})"},
  };
  // The connected flag follows the order feed and not the market feed: the second case turns it
  // off while the book stays synced, and the third leaves it on with the market feed down.
  for (const auto& c : cases) {
    state().order_feed_live.store(c.order_feed);
    state().market_feed_live.store(c.market_feed);
    const auto calls = fake_.rest_calls().size();
    auto health = route("GET", "/api/trading/health");
    EXPECT_EQ(health.status, 200) << c.name;
    // Compared as text rather than as JSON, so the order of the keys and the spacing are fixed as
    // well.
    EXPECT_EQ(health.text, c.reply) << c.name;
    // The health report is built from state alone and must not cause a request to the broker.
    EXPECT_EQ(fake_.rest_calls().size(), calls) << c.name;
  }
  // Not synced: no trading connection even with the order socket up.
  {
    std::lock_guard lock(state().trading_mu);
    state().trading.synced = false;
    state().trading.pending_intents.clear();
    state().trading.in_flight.clear();
  }
  state().order_feed_live.store(true);
  // Even ws_connected is false here although the order feed is live, so both flags need a synced
  // book. The market feed is still off from the last case of the loop.
  EXPECT_EQ(route("GET", "/api/trading/health").text,
            R"({"connected":false,"market_feed_connected":false,"pending_unknown":0,)"
            R"("pending_unknown_ids":[],"snapshot_mode":"stream","success":true,"synced":false,)"
            R"("ws_connected":false})");
}

TEST_F(FyersTradingRoutes, PayoffHandsOnItsTwoParameters) {
  {
    std::lock_guard lock(state().trading_mu);
    // One position in token 101, 75 bought at 100, which is the single leg expected further down.
    state().trading.positions = {json{{"exchange_instrument_id", 101},
                                      {"net_qty", 75},
                                      {"multiplier", 1.0},
                                      {"entry_price", 100.0},
                                      {"realized_mtm", 0.0},
                                      {"product_type", "NRML"}}};
  }
  broker_core::market::Tick tick;
  tick.instrument_token = 102;
  tick.last_price = 22050.0;
  {
    std::lock_guard lock(state().quotes_mu);
    state().quotes.store_tick(tick);
    // The same tick object is reused: 102 was stored at 22050, and now 101, the token of the
    // position, is stored at 120.
    tick.instrument_token = 101;
    tick.last_price = 120.0;
    state().quotes.store_tick(tick);
  }
  // Brings the builder's result into the form of the reply: plain json, so key order does not
  // matter in the comparison, or the error body when the build failed.
  const auto as_reply = [](const std::expected<nlohmann::ordered_json, std::string>& built) {
    return built ? json(*built) : error_body(built.error());
  };
  const struct {
    std::string target;
    std::string underlying;
    // An absent expiry has to reach the builder as nullopt and a present but blank one as an empty
    // string. A missing underlying is simply an empty string.
    std::optional<std::string> expiry;
  } cases[] = {
      {"/api/trading/payoff", "", std::nullopt},
      {"/api/trading/payoff?underlying=NIFTY", "NIFTY", std::nullopt},
      {"/api/trading/payoff?underlying=NIFTY&expiry=2026-03-26", "NIFTY", "2026-03-26"},
      {"/api/trading/payoff?expiry=", "", ""},
  };
  for (const auto& c : cases) {
    auto reply = route("GET", c.target);
    EXPECT_EQ(reply.body,
              as_reply(fyers_backend::state::fyers_build_payoff(state(), c.underlying, c.expiry)))
        << c.target;
  }
  // The NIFTY chain has the one leg; without an underlying there is none.
  auto nifty = route("GET", "/api/trading/payoff?underlying=NIFTY");
  ASSERT_EQ(nifty.status, 200) << nifty.text;
  EXPECT_EQ(nifty.body["legs"].size(), 1u);
  // The request named no expiry, so this one was chosen while building the payoff.
  EXPECT_EQ(nifty.body["expiry"], "2026-03-26");
  // Guards the table above: if the underlying were dropped on the way, both replies would be the
  // same.
  EXPECT_NE(route("GET", "/api/trading/payoff").body, nifty.body);
}

TEST_F(FyersTradingRoutes, ABatchReachesFyersAsOneBodyPerLeg) {
  auto placed = route("POST", "/api/trading/orders",
                      R"({"orders":[)" + limit_leg("BUY") + "," + limit_leg("BUY") + "]}");
  ASSERT_EQ(placed.status, 200) << placed.text;
  EXPECT_EQ(placed.body["data"]["succeeded"], 2);
  EXPECT_EQ(placed.body["data"]["results"][0]["state"], "accepted");
  const auto posts = sync_calls("POST");
  // The two legs are identical and still give two POSTs, so equal legs are neither merged nor
  // dropped.
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    const json body = json::parse(post.body);
    EXPECT_EQ(body["symbol"], kRouteSymbol);
    EXPECT_EQ(body["qty"], 75);
    EXPECT_EQ(body["side"], 1);
  }
  EXPECT_EQ(placed.body["order_ids"].size(), 2u);

  // A body of the wrong shape: the batch's text, nothing sent.
  const struct {
    std::string body;
    std::string text;
  } bad[] = {
      {R"({"orders":"x"})", "An order batch must contain 1–1000 orders"},
      {"", "An order batch must contain 1–1000 orders"},
      {R"({"orders":[{"instrument_token":101}]})", "Invalid canonical Fyers order"},
      {R"({"client_id":"XY99999","orders":[)" + limit_leg("BUY") + "]}",
       "Only the authenticated Fyers client account is supported"},
  };
  // An empty body gets the same text as an orders field of the wrong type. The last case carries a
  // valid leg, so the client id alone is what refuses it.
  for (const auto& c : bad) {
    auto refused = route("POST", "/api/trading/orders", c.body);
    EXPECT_EQ(refused.status, 400) << c.body;
    EXPECT_EQ(refused.body, error_body(c.text)) << c.body;
  }
  // Still the two POSTs of the good batch: none of the four refused bodies got as far as Fyers.
  EXPECT_EQ(sync_calls("POST").size(), 2u);
}

TEST_F(FyersTradingRoutes, CancelAllAndCancelGoThroughTheBook) {
  const auto a = open_order();
  const auto b = open_order();
  const auto done = open_order();
  // A filled order is already terminal, so cancel-all has to pass over it: its id is missing from
  // the reply and its status stays 2.
  ASSERT_TRUE(book_.fill(done, 75, 100.0));
  auto all = route("DELETE", "/api/trading/orders");
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body, (json{{"order_ids", {a, b}}, {"success", true}}));
  EXPECT_EQ(status_at_fake(a), 1);
  EXPECT_EQ(status_at_fake(b), 1);
  EXPECT_EQ(status_at_fake(done), 2);

  const auto c = open_order();
  // The cancel route takes the order from the path; a body is accepted and has no effect on the
  // reply.
  auto one = route("POST", "/api/trading/orders/" + c + "/cancel", R"({"ignored":true})");
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body, (json{{"appOrderID", c},
                            {"message", "Cancellation request accepted"},
                            {"order_id", c},
                            {"success", true}}));
  EXPECT_EQ(status_at_fake(c), 1);
  auto again = route("POST", "/api/trading/orders/" + c + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, error_body("Fyers order is already terminal"));
  // Two from cancel-all and one for c. The repeated cancel was refused without sending a fourth.
  EXPECT_EQ(sync_calls("DELETE").size(), 3u);

  // An empty id is refused before any request.
  const auto calls = fake_.rest_calls().size();
  auto empty = route("POST", "/api/trading/orders//cancel");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, error_body("Invalid Fyers order ID"));
  EXPECT_EQ(fake_.rest_calls().size(), calls);
  // Each cancellation has been answered by now, so none may be left in the journal.
  EXPECT_EQ(journal_json(), json::object());
}

// A cancel-all stopped part-way keeps its text and status and names the orders already gone.
TEST_F(FyersTradingRoutes, ACancelAllStoppedPartWayNamesTheOrdersItCancelled) {
  const auto first = open_order();
  const auto other = open_order();
  // Only the second order is given to another account, so the first has been cancelled by the time
  // the run meets it and stops.
  book_.edit_orders([](json& orders) { orders[1]["clientId"] = "ZZ99999"; });
  auto all = route("DELETE", "/api/trading/orders");
  EXPECT_EQ(all.status, 400) << all.text;
  EXPECT_EQ(all.body, (json{{"error", "Fyers order belongs to another account"},
                            {"order_ids", {first}},
                            {"success", false}}));
  EXPECT_EQ(status_at_fake(first), 1);
  EXPECT_EQ(status_at_fake(other), 6);
}

TEST_F(FyersTradingRoutes, HistoryAnswersTheOneOrderRecord) {
  open_order();
  // A fixed id lets the query sent to Fyers be compared letter for letter below.
  book_.edit_orders([](json& orders) { orders[0]["id"] = "ABC"; });
  auto history = route("GET", "/api/trading/orders/ABC/history");
  ASSERT_EQ(history.status, 200) << history.text;
  ASSERT_EQ(history.body.size(), 2u) << history.text;
  EXPECT_EQ(history.body["success"], true);
  ASSERT_EQ(history.body["data"].size(), 1u) << history.text;
  EXPECT_EQ(history.body["data"][0]["order_id"], "ABC");
  EXPECT_EQ(history.body["data"][0]["status"], "OPEN");
  const auto asked = fake_.rest_calls(kFakeOrderBookPath);
  ASSERT_FALSE(asked.empty());
  // The order book is asked for this one id, not fetched whole.
  EXPECT_EQ(asked.back().query, "id=ABC");
  std::lock_guard lock(state().trading_mu);
  ASSERT_TRUE(state().trading.orders.contains("ABC"));
  // The answer is also stored in the state's orders, and the reply shows that same record.
  EXPECT_EQ(*state().trading.orders.at("ABC"), history.body["data"][0]);
}

// The batch holds the execution lock until its slice is answered; the cancel waits, then runs.
TEST_F(FyersTradingRoutes, ACancelWaitsForTheBatchHoldingTheLock) {
  const auto live = open_order();
  auto gate = std::make_shared<FakeGate>();
  book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_held(fake::fyers_ok(), gate),
                    true);
  auto batch =
      route_task("POST", "/api/trading/orders", R"({"orders":[)" + limit_leg("BUY") + "]}");
  // A held request proves that the batch is inside its POST and so has the lock. Sending the
  // cancel earlier could let it run first.
  ASSERT_TRUE(gate->wait_for_held(1, 10s));
  const auto books = book_.served(kFakeOrderBookPath);
  auto cancel = route_task("POST", "/api/trading/orders/" + live + "/cancel");
  // A real sleep, not one on the manual clock. That something does not happen cannot be waited
  // for, so the cancel gets 300ms in which a missing lock would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(cancel.is_finished());
  EXPECT_EQ(book_.served(kFakeOrderBookPath), books);  // not even its fetch went out
  EXPECT_TRUE(sync_calls("DELETE").empty());
  gate->open();
  auto placed = rt_.block_on(rt::timeout(10s, batch.join()));
  auto cancelled = rt_.block_on(rt::timeout(10s, cancel.join()));
  // The outer value is missing if the timeout struck, the inner one if the task did not finish
  // normally.
  ASSERT_TRUE(placed && *placed);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*placed)->status, 200) << (*placed)->body;
  EXPECT_EQ((*cancelled)->status, 200) << (*cancelled)->body;
  const auto posts = sync_calls("POST");
  const auto deletes = sync_calls("DELETE");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(deletes.size(), 1u);
  // Status codes alone would not show the order, so the arrival times at the fake are compared.
  EXPECT_LT(posts[0].arrived, deletes[0].arrived);
  EXPECT_EQ(status_at_fake(live), 1);
}

// A client that goes away while its cancellation is at Fyers: the cancellation still settles.
TEST_F(FyersTradingRoutes, CancellationsSettleAfterTheirClientWentAway) {
  const struct {
    const char* method;
    bool all;
  } cases[] = {{"POST", false}, {"DELETE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The order from the previous pass is already cancelled, so cancel-all finds just this one
    // open.
    const auto live = open_order();
    auto gate = std::make_shared<FakeGate>();
    book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_held(fake::fyers_ok(), gate),
                      true);
    auto client = route_task(c.method, c.all ? std::string("/api/trading/orders")
                                             : "/api/trading/orders/" + live + "/cancel");
    ASSERT_TRUE(gate->wait_for_held(1, 10s));
    // Checked before the abort, so that the empty journal awaited below means an entry was settled
    // and not that none was ever written.
    ASSERT_FALSE(journal_json().empty());
    client.abort();
    (void)rt_.block_on(rt::timeout(5s, client.join()));
    // Opened only after the client's task has ended, so Fyers' answer arrives when no client is
    // waiting for it.
    gate->open();
    // Both conditions are needed: the journal entry must be gone and no task may be left in
    // tasks_, which would otherwise run on into the next pass.
    ASSERT_TRUE(eventually([&] { return journal_json().empty() && tasks_.size() == 0; }, 10s));
    EXPECT_EQ(status_at_fake(live), 1);
  }
}

}  // namespace
}  // namespace fyers_test
