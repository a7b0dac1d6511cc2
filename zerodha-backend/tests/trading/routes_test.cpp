// The trading read routes and the position routes through the router, against the fake Kite:
// replies, refusals, the login they are bound to, the one synchronisation that concurrent reads
// share (beside the orders, not under the trading operations lock) and the placement ledger's
// upkeep.
#include "zerodha-backend/tests/trading/routes_test_support.h"

#include "zerodha-backend/src/trading/execution/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace zerodha_backend::trading {
namespace {

using namespace routes_testing;
using ::testing::fakes::kite::KiteFault;

// Requests go through the router's handler, and the tests check both the reply and what the fake
// Kite was asked for, so a correct reply that cost an unexpected Kite request still fails. A fresh
// rig is logged out: log_in() gives a login alone, while ready() also connects the feed and
// synchronises the books. The position tests start from one filled order, and they read or write
// the placement ledger under its own mutex, which they release before calling a route. The
// concurrent tests delay Kite's positions reply, start requests without waiting for them, and join
// them later.
struct ReadRoutesTest : ::testing::Test {
  RoutesRig rig;
};

// Each trading route is called with its own method but without a login or a body, so a refusal
// such as 401 is a pass here. Only 501, taken as the mark of a route without a handler, fails.
TEST_F(ReadRoutesTest, EveryTradingRouteOfTheTableHasItsHandler) {
  int trading_routes = 0;
  for (const auto& route : lib::zerodha_route_table()) {
    if (!route.path.starts_with("/api/trading/")) continue;
    ++trading_routes;
    std::string target(route.path);
    // The placeholder ":id" is three characters long, which is the 3 passed to replace. A path
    // such as /orders/:id/history becomes /orders/230405/history.
    if (auto at = target.find(":id"); at != std::string::npos) target.replace(at, 3, "230405");
    auto reply = rig.call(std::string(route.method), target);
    EXPECT_NE(reply.status, 501) << route.method << " " << route.path << ": " << reply.body;
  }
  // The count keeps the loop from passing without having matched anything. A trading route added
  // to or removed from the table needs this number changed too.
  EXPECT_EQ(trading_routes, 16);
}

TEST_F(ReadRoutesTest, HealthAnswersWithoutLoginAndReportsTheBooks) {
  // The query string is there to show that it does not disturb the matching of the path.
  auto before = rig.call("GET", "/api/trading/health?x=1");
  EXPECT_EQ(before.status, 200);
  // The body is compared as text, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(before.body,
            R"({"error":null,"logged_in":false,"positions_synced":false,"success":true,)"
            R"("ws_connected":false})");

  rig.ready();
  auto after = rig.call("GET", "/api/trading/health");
  EXPECT_EQ(after.body, R"({"error":null,"logged_in":true,"positions_synced":true,"success":true,)"
                        R"("ws_connected":true})");
  // Health reports from local state: neither the two calls nor the login made by ready() asked
  // Kite for the profile.
  EXPECT_TRUE(rig.kite.fake.requests_to("GET", "/user/profile").empty());
}

TEST_F(ReadRoutesTest, EveryKiteReadNeedsALogin) {
  for (const char* target :
       {"/api/trading/account", "/api/trading/balance", "/api/trading/orders",
        "/api/trading/trades", "/api/trading/holdings", "/api/trading/orders/230405/history",
        "/api/trading/positions", "/api/trading/positions/local"}) {
    auto reply = rig.call("GET", target);
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.body, kLoginRequired) << target;
  }
  EXPECT_EQ(rig.call("POST", "/api/trading/positions/refresh").status, 401);
  // The list covers every request since the rig was built, so the refusal has to come before a
  // route turns to Kite.
  EXPECT_TRUE(rig.kite.fake.requests().empty());
}

TEST_F(ReadRoutesTest, AccountBalanceTradesAndHoldingsPassKiteThrough) {
  rig.log_in();
  // extra_field is a field made up for the test. It has to come back unchanged, which shows that
  // the margins are passed on whole and not rebuilt from a list of known fields.
  rig.kite.fake.set_margins(R"({"equity":{"net":100.5,"extra_field":1}})");

  auto account = body_of(rig.call("GET", "/api/trading/account"));
  EXPECT_EQ(account["success"], true);
  EXPECT_EQ(account["account"]["user_id"], "AB1234");
  // The size check makes an additional field in the account reply fail, even when the known ones
  // are right.
  EXPECT_EQ(account["account"].size(), 4u);

  auto balance = body_of(rig.call("GET", "/api/trading/balance"));
  // The same margins are served under two keys, and both have to stay equal.
  EXPECT_EQ(balance["data"], balance["balance"]);
  EXPECT_EQ(balance["data"]["equity"]["extra_field"], 1);
  EXPECT_EQ(balance["account_id"], "AB1234");

  auto trades = body_of(rig.call("GET", "/api/trading/trades"));
  EXPECT_EQ(trades["success"], true);
  EXPECT_TRUE(trades["data"].is_array());
  auto holdings = body_of(rig.call("GET", "/api/trading/holdings"));
  EXPECT_EQ(holdings["success"], true);
  EXPECT_TRUE(holdings.contains("data"));
}

TEST_F(ReadRoutesTest, KiteRefusalsAndBrokenRepliesKeepTheirKind) {
  rig.log_in();
  // The fault applies to the next request for this endpoint. Kite's own status, message and error
  // type must all reach the caller.
  rig.kite.fake.fail_next("GET", "/user/margins",
                          KiteFault::envelope(429, "NetworkException", "Too many requests"));
  auto limited = rig.call("GET", "/api/trading/balance");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":"Too many requests","error_type":"NetworkException","success":false})");

  // An HTML page carries no Kite envelope to take a message from, so the reply has a fixed text.
  // The fault's status is 502 as well, which makes the text the telling part of the check.
  rig.kite.fake.fail_next("GET", "/trades", KiteFault::html(502));
  auto dropped = rig.call("GET", "/api/trading/trades");
  EXPECT_EQ(dropped.status, 502);
  EXPECT_EQ(body_of(dropped)["error"], "broker connection failed");
}

TEST_F(ReadRoutesTest, OrderListAndHistoryAreCommonOrderRecordsInKiteOrder) {
  rig.log_in();
  // B1 is added before A1 so that the order of arrival differs from the order of the IDs. The list
  // must start with B1, which sorting by ID would break.
  const auto b = rig.kite.fake.add_order(kite_json(nfo_order("B1", "SELL", 75, 0, 0.0)));
  rig.kite.fake.add_order(kite_json(nfo_order("A1", "BUY", 75, 75, 100.0, "COMPLETE")));
  // B1 starts as OPEN and is completed afterwards, which gives its history two entries: OPEN
  // first, then COMPLETE with 75 filled.
  rig.kite.fake.set_order_status(b, "COMPLETE", 75, 101.0);

  auto list = body_of(rig.call("GET", "/api/trading/orders?status=open"));
  // Both orders are COMPLETE by now, yet both are listed under status=open: the query does not
  // filter the list.
  ASSERT_EQ(list["orders"].size(), 2u);
  EXPECT_EQ(list["orders"][0]["order_id"], "B1");
  EXPECT_FALSE(list["orders"][0].contains("guid"));
  EXPECT_EQ(list["orders"][0]["instrument"]["lot_size"], 75);  // loaded from the master
  EXPECT_EQ(list["orders"][0]["tag"], nullptr);

  auto history = body_of(rig.call("GET", "/api/trading/orders/B1/history"));
  ASSERT_EQ(history["data"].size(), 2u);
  EXPECT_EQ(history["data"][0]["status"], "OPEN");
  EXPECT_EQ(history["data"][1]["status"], "COMPLETE");
  EXPECT_EQ(history["data"][1]["filled_quantity"], 75);
}

TEST_F(ReadRoutesTest, AMalformedOrderIdNeverReachesKite) {
  rig.log_in();
  // The first ID is 65 plain letters, so its length is what gets it refused. The second holds an
  // encoded slash, which must be refused as an ID with 400 and not be taken as a further path
  // segment.
  for (const std::string target : {"/api/trading/orders/" + std::string(65, 'a') + "/history",
                                   std::string("/api/trading/orders/a%2Fb/history")}) {
    auto reply = rig.call("GET", target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body,
              R"({"error":"Invalid broker order ID","error_type":null,"success":false})");
  }
  // The rig is logged in, so it is the ID check and not a missing login that keeps these requests
  // from Kite.
  EXPECT_TRUE(rig.kite.fake.requests().empty());
}

// The rig is declared below the constructor but is built before the constructor's body runs, so
// the order can be added there. The completed BUY of 150 gives the fake a net position of 150, the
// figure the tests below expect.
struct PositionRoutesTest : ::testing::Test {
  PositionRoutesTest() {
    rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 150, 150, 100.0, "COMPLETE")));
    rig.kite.fake.derive_positions_from_fills();
  }
  RoutesRig rig;
};

TEST_F(PositionRoutesTest, LocalPositionsAreServedFromTheBookOnlyWhileLoggedIn) {
  const auto generation = rig.ready();
  // Counted after ready(), because its synchronisation asks Kite itself. An equal count later
  // means that the local route answered from the book.
  const auto asked = rig.kite.fake.requests().size();
  auto local = body_of(rig.call("GET", "/api/trading/positions/local"));
  EXPECT_EQ(local["positions"].size(), 1u);
  EXPECT_EQ(local["positions"][0]["net_qty"], 150);
  EXPECT_EQ(local["synced"], true);
  EXPECT_EQ(local["synchronizing"], false);
  EXPECT_EQ(local["error"], nullptr);
  EXPECT_EQ(rig.kite.fake.requests().size(), asked);

  // The session is ended directly in the store, without a logout route. The same request that has
  // just succeeded must now be refused.
  rig.kite.store->invalidate_session(generation);
  auto gone = rig.call("GET", "/api/trading/positions/local");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, kLoginRequired);
}

TEST_F(PositionRoutesTest, ADisconnectedFeedIsRefusedWithoutAskingKite) {
  rig.ready();
  // Only the feed flag changes. The login and the synchronised books stay as ready() left them, so
  // the 409 comes from the feed alone.
  rig.state.trading_connected->store(false);
  const auto asked = rig.kite.fake.requests().size();
  auto reply = rig.call("GET", "/api/trading/positions?type=net&merge=true");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body,
            R"({"error":"Trading feed is disconnected; wait for reconnection","error_type":null,)"
            R"("success":false})");
  EXPECT_EQ(rig.kite.fake.requests().size(), asked);
}

TEST_F(PositionRoutesTest, RefreshForgetsThisLoginsUnknownPlacementsAndGetKeepsThem) {
  const auto generation = rig.ready();
  ValidatedLeg leg;
  leg.quantity = 75;
  {
    // The block releases the mutex before the route is called, since the route updates the same
    // ledger and could not get past a lock held here.
    std::lock_guard lk(rig.state.placement_ledger->mu);
    auto& ledger = rig.state.placement_ledger->value;
    // Two unknown placements that differ only in their generation: one of this login, and one of
    // another login, for which generation + 100 stands.
    ledger.unknown_outcome = {{generation, leg}, {generation + 100, leg}};
    ledger.acknowledged["A"] = {generation, leg};            // Kite shows it with 150
    ledger.acknowledged["OLD"] = {generation - 1, leg};      // an earlier login's
    ledger.acknowledged["NOT-IN-BOOK"] = {generation, leg};  // not in Kite's book yet
  }
  // This read synchronises and tidies the acknowledged entries: A takes over the 150 of Kite's
  // order in place of its recorded 75, OLD is dropped with its earlier generation, and NOT-IN-BOOK
  // keeps its 75 because Kite does not show it yet. Both unknown placements stay.
  auto get = rig.call("GET", "/api/trading/positions");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(body_of(get)["positions"][0]["net_qty"], 150);
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    const auto& ledger = rig.state.placement_ledger->value;
    EXPECT_EQ(ledger.unknown_outcome.size(), 2u);
    EXPECT_EQ(ledger.acknowledged.size(), 2u);
    EXPECT_EQ(ledger.acknowledged.at("A").leg.quantity, 150);
    EXPECT_EQ(ledger.acknowledged.at("NOT-IN-BOOK").leg.quantity, 75);
  }

  // An explicit refresh also drops the unknown placements of the current login, which leaves the
  // one with generation + 100. The body has no effect on the result.
  auto refresh = rig.call("POST", "/api/trading/positions/refresh", R"({"ignored":true})");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  std::lock_guard lk(rig.state.placement_ledger->mu);
  const auto& ledger = rig.state.placement_ledger->value;
  ASSERT_EQ(ledger.unknown_outcome.size(), 1u);
  EXPECT_EQ(ledger.unknown_outcome[0].generation, generation + 100);
}

TEST_F(PositionRoutesTest, AFailedSynchronisationLeavesTheLedgerAlone) {
  const auto generation = rig.ready();
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    // This entry belongs to the current login, so a successful refresh would drop it. That is what
    // makes its survival below meaningful.
    rig.state.placement_ledger->value.unknown_outcome = {{generation, ValidatedLeg{}}};
  }
  // The failure hits the order list, one of the reads a synchronisation consists of. The refresh
  // passes on the 503 and leaves the entry in place.
  rig.kite.fake.fail_next("GET", "/orders", KiteFault::server_error(503));
  auto reply = rig.call("POST", "/api/trading/positions/refresh");
  EXPECT_EQ(reply.status, 503);
  std::lock_guard lk(rig.state.placement_ledger->mu);
  EXPECT_EQ(rig.state.placement_ledger->value.unknown_outcome.size(), 1u);
}

// Kite's next positions reply, held back for `delay` before it is sent whole.
void slow_positions(RoutesRig& rig, std::chrono::milliseconds delay) {
  rig.kite.fake.fail_next("GET", "/portfolio/positions", KiteFault::slow_body(delay, 1 << 20));
}

// Starts the request on the fake's runtime and returns at once, where rig.call() waits for the
// reply. The caller keeps the handle and later runs its join() to get the response.
rt::JoinHandle<net::Response> spawn_call(RoutesRig& rig, std::string method, std::string target) {
  return rt::spawn(rig.kite.runtime.executor(),
                   rig.handler(testing::local_request(std::move(method), std::move(target))));
}

TEST_F(PositionRoutesTest, AReadDoesNotWaitForTheTradingOperationsLock) {
  rig.ready();
  // The lock stays held during the whole call and is released after it. A route that wanted the
  // same lock would wait for a release that comes only once it has answered.
  auto held = rig.kite.run(rig.state.order_lock.lock());
  auto reply = rig.call("GET", "/api/trading/positions");
  EXPECT_EQ(reply.status, 200) << reply.body;
  held.unlock();
}

TEST_F(PositionRoutesTest, ConcurrentReadsShareOneSynchronisationAndOrdersStayOpenMeanwhile) {
  rig.ready();
  // Baselines, because ready() has already asked for both lists once in its own synchronisation.
  const auto positions_before = rig.kite.fake.requests_to("GET", "/portfolio/positions").size();
  const auto orders_before = rig.kite.fake.requests_to("GET", "/orders").size();
  slow_positions(rig, 1000ms);
  const auto started = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<net::Response>> reads;
  for (int i = 0; i < 200; ++i) reads.push_back(spawn_call(rig, "GET", "/api/trading/positions"));
  // Waits until the delayed request has reached the fake, so that the checks below run while the
  // synchronisation is under way.
  ASSERT_TRUE(eventually([&] {
    return rig.kite.fake.requests_to("GET", "/portfolio/positions").size() > positions_before;
  }));
  // While the books are read: still in step, the order gate open, the operations lock free.
  EXPECT_TRUE(execution::require_trading_ready(rig.state).has_value());
  // try_lock reports a held lock at once, where lock() would wait and hide the fact in a longer
  // run.
  EXPECT_TRUE(rig.state.order_lock.try_lock().has_value());
  EXPECT_EQ(body_of(rig.call("GET", "/api/trading/health"))["positions_synced"], true);
  for (auto& read : reads) {
    auto reply = rig.kite.run(read.join());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "200 concurrent position reads: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // The one delayed reply takes 1000 ms, so the bound leaves about two seconds for the other work
  // of 200 requests.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/portfolio/positions").size(), positions_before + 1);
  // One synchronisation asks for the positions once and for the orders twice. The rises of 1 and 2
  // therefore both stand for a single synchronisation serving 200 reads.
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/orders").size(), orders_before + 2);
}

TEST_F(PositionRoutesTest, ALogoutDuringTheReadIsRefused) {
  const auto generation = rig.ready();
  slow_positions(rig, 500ms);
  auto pending = spawn_call(rig, "GET", "/api/trading/positions");
  // 100 ms lets the read get under way, well inside the 500 ms for which the reply is held back,
  // so the login ends in the middle of it.
  std::this_thread::sleep_for(100ms);
  rig.kite.store->invalidate_session(generation);
  auto reply = rig.kite.run(pending.join());
  ASSERT_TRUE(reply.has_value());
  // Being logged in when the request started is not enough: a read that outlives its login is
  // refused rather than answered with that login's positions.
  EXPECT_EQ(reply->status, 401);
}

TEST_F(PositionRoutesTest, ARefreshSettlesOnlyThePlacementsRecordedBeforeItsRead) {
  const auto generation = rig.ready();
  ValidatedLeg earlier;
  // The quantities 75 and 150 serve as labels: the last check tells by them which of the two
  // placements was kept.
  earlier.quantity = 75;
  ValidatedLeg later;
  later.quantity = 150;
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    rig.state.placement_ledger->value.unknown_outcome = {{generation, earlier}};
  }
  // A read already on its way when the refresh arrives does not count for it.
  slow_positions(rig, 500ms);
  auto early = spawn_call(rig, "GET", "/api/trading/positions");
  // ready() made the first positions request, so a count of 2 means that the early read has
  // reached the fake.
  ASSERT_TRUE(eventually(
      [&] { return rig.kite.fake.requests_to("GET", "/portfolio/positions").size() >= 2; }));
  const auto before = rig.kite.fake.requests_to("GET", "/portfolio/positions").size();
  auto refresh = spawn_call(rig, "POST", "/api/trading/positions/refresh");
  // Gives the refresh time to arrive and note which placements exist, before the next one is
  // recorded.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(rig.state.placement_ledger->mu);
    // Recorded after the refresh arrived, so the refresh cannot vouch for it and must leave it in
    // the ledger.
    rig.state.placement_ledger->value.unknown_outcome.push_back({generation, later});
  }
  ASSERT_EQ(rig.kite.run(early.join())->status, 200);
  auto reply = rig.kite.run(refresh.join());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  // One request more than when the early read was under way: the refresh made a read of its own
  // and did not settle for the shared one.
  EXPECT_EQ(rig.kite.fake.requests_to("GET", "/portfolio/positions").size(), before + 1);
  std::lock_guard lk(rig.state.placement_ledger->mu);
  const auto& unknown = rig.state.placement_ledger->value.unknown_outcome;
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].leg.quantity, 150);
}

}  // namespace
}  // namespace zerodha_backend::trading
