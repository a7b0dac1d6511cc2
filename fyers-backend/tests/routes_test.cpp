// The Fyers local API frame: its route table, the session gate, the replies, and the routes that
// run detached in the back end's group.
#include "fyers-backend/src/routes/frame.h"
#include "fyers-backend/tests/routes_rig.h"

#include "broker-core/src/routes/local_api.h"
#include "fyers-backend/src/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace fyers_test {
namespace {

using fyers_backend::routes::FyersRoute;
using fyers_backend::routes::FyersRouteMatch;
using nlohmann::json;

// Taken from the client's own constant, so the expected replies follow any change to its wording.
const std::string kNoSession(fyers_backend::client::kFyersSessionUnavailable);

// Adds nothing to the rig; it only gives these tests a suite name of their own.
class FyersFrame : public FyersRoutesRig {};

// Runs with no session stored. The replies are compared as text, so the key order, the null
// user_id and the empty error are part of what is checked. Both status paths must give the same
// bytes.
TEST_F(FyersFrame, HealthAndStatusNeedNoSession) {
  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.text, R"({"broker":"fyers","success":true})");
  for (const auto* path : {"/api/session", "/api/auth/fyers/status"}) {
    auto status = call("GET", path);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.text,
              R"({"credentials_configured":true,"data_active":false,"error":"","logged_in":false,)"
              R"("restoring_session":false,"success":true,"user_id":null})");
  }
}

// The same table is sent twice, first without a session and then with one. Even paths that no
// route matches answer 503 in the first pass, so the gate comes ahead of the route lookup and an
// unknown endpoint shows as 404 only once a session exists.
TEST_F(FyersFrame, EveryOtherRequestMeetsTheSessionGateFirst) {
  // The first status and body are the replies without a session, the second pair those with one.
  // Paths match exactly, so a trailing slash or another letter case is unknown, and the 404 text
  // names the path without its query.
  const struct {
    std::string method;
    std::string target;
    int without_status;
    json without;
    int with_status;
    json with;
  } cases[] = {
      {"POST", "/health", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /health")},
      {"GET", "/api/market/status/", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /api/market/status/")},
      {"GET", "/API/market/status", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /API/market/status")},
      {"GET", "/api/trading/orders/123/cancel", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /api/trading/orders/123/cancel")},
      {"GET", "/api/trading/orders/1234567?x=1", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /api/trading/orders/1234567")},
      // The fake's unscripted order book is no Fyers reply.
      {"GET", "/api/trading/orders/123/history", 503, error_body(kNoSession), 400,
       error_body("Invalid Fyers JSON response")},
      // The escaped comma reaches the route decoded: two tokens, neither in the empty catalog.
      {"GET", "/api/market/quotes?tokens=1%2C2", 503, error_body(kNoSession), 400,
       error_body("Fyers instrument is absent from the current catalog")},
      {"POST", "/api/trading/orders", 503, error_body(kNoSession), 400,
       error_body("Wait for Fyers feeds, data subscription and position/order reconciliation "
                  "before trading.")},
      // A cancel-all's error names the orders it cancelled: none, when the book was unreadable.
      {"DELETE", "/api/trading/orders", 503, error_body(kNoSession), 400,
       json{{"error", "Invalid Fyers JSON response"},
            {"order_ids", json::array()},
            {"success", false}}},
      {"PUT", "/api/trading/orders", 503, error_body(kNoSession), 404,
       error_body("Unknown endpoint: /api/trading/orders")},
  };
  // This pass has to finish before the session is stored, since nothing in the test removes it
  // again.
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.without_status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.without) << c.method << " " << c.target;
  }
  (void)store_session();
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.with_status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.with) << c.method << " " << c.target;
  }
}

// The rig's clock is moved by hand, so there is no real wait. An advance of 7 hours, 59 minutes
// and 55 seconds is enough to expire the stored session. The 200 beforehand shows that the session
// did pass the gate, so the later 503 is due to the clock alone.
TEST_F(FyersFrame, AnExpiredSessionIsNoSession) {
  (void)store_session();
  EXPECT_EQ(call("GET", "/api/trading/account").status, 200);
  wall_->advance(8h - 5s);
  auto reply = call("GET", "/api/trading/account");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, error_body(kNoSession));
  EXPECT_FALSE(call("GET", "/api/session").body["logged_in"].get<bool>());
}

TEST_F(FyersFrame, BadBodiesAreRefusedBeforeTheDispatcherAndChangeNothing) {
  (void)store_session();
  // The two quotes count towards the size, hence the limit less 2 letters: a valid JSON string of
  // exactly the largest size allowed.
  const std::string at_limit =
      "\"" + std::string(broker_core::routes::kLocalApiBodyLimit - 2, 'a') + "\"";
  // This logout is accepted and does run, so the session is stored again to give the refused ones
  // something to lose.
  EXPECT_EQ(call("POST", "/api/auth/fyers/logout", at_limit).status, 200);
  (void)store_session();
  // Counted after the accepted logout, so that only calls made by the refused requests could
  // change the number.
  const auto calls_before = fake_.rest_calls().size();
  // The first body is one space over the limit and still valid JSON, so its size alone gets it
  // refused. The second begins with a complete value, which shows that the whole body has to
  // parse.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {at_limit + " ", "Request body too large"},
      {"{} trailing", "Invalid JSON request"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/api/auth/fyers/logout", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text, R"({"error":")" + c.text + R"(","success":false})");
  }
  // The logout never ran: the session still serves and nothing went to Fyers.
  EXPECT_TRUE(call("GET", "/api/session").body["logged_in"].get<bool>());
  EXPECT_EQ(fake_.rest_calls().size(), calls_before);
  // Refused requests leave no file in the account directory either.
  EXPECT_TRUE(fs::is_empty(account_dir()));
}

// Looks routes up by method and path alone, with no state or session involved. A match carries the
// route and the part of the path that varies, which is empty for an exact route.
TEST(FyersRouteTable, ExactRoutesThenPrefixRoutesInTheirOrder) {
  using M = FyersRouteMatch;
  // For a chart the variable part is everything after the prefix, so "ticks/5/history" gives
  // "5/history". For an order it is only the id between the prefix and the action, and an id with
  // no action after it matches nothing. An empty optional means no route, as for a POST to a path
  // served only for GET.
  const struct {
    std::string_view method;
    std::string_view path;
    std::optional<M> match;
  } cases[] = {
      {"GET", "/api/market/status", M{FyersRoute::MarketStatus, ""}},
      {"GET", "/api/market/health", M{FyersRoute::MarketStatus, ""}},
      {"GET", "/api/trading/holdings", M{FyersRoute::Holdings, ""}},
      {"GET", "/api/trading/trades", M{FyersRoute::Trades, ""}},
      {"POST", "/api/market/subscriptions", M{FyersRoute::ReplaceSubscriptions, ""}},
      {"GET", "/api/market/subscriptions", M{FyersRoute::Subscriptions, ""}},
      {"POST", "/api/trading/positions/refresh", M{FyersRoute::RefreshPositions, ""}},
      {"GET", "/api/market/chart/ohlc/12", M{FyersRoute::ChartCandles, "12"}},
      {"GET", "/api/market/chart/ticks/5", M{FyersRoute::ChartTicks, "5"}},
      {"GET", "/api/market/chart/ticks/5/history", M{FyersRoute::ChartTicks, "5/history"}},
      {"GET", "/api/market/atm-straddle/history", M{FyersRoute::StraddleHistory, ""}},
      {"GET", "/api/market/cpr/NIFTY", M{FyersRoute::Cpr, "NIFTY"}},
      {"POST", "/api/market/chart/ohlc/12", std::nullopt},
      {"POST", "/api/trading/orders/77/cancel", M{FyersRoute::CancelOrder, "77"}},
      {"POST", "/api/trading/orders/77/modify", M{FyersRoute::ModifyOrder, "77"}},
      {"GET", "/api/trading/orders/77/history", M{FyersRoute::OrderHistory, "77"}},
      {"GET", "/api/trading/orders/1234567", std::nullopt},
      {"GET", "/api/session", std::nullopt},  // answered before the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fyers_backend::routes::fyers_match_route(c.method, c.path), c.match)
        << c.method << " " << c.path;
  }
}

// Detached routes run in the back end's task group, so a client that leaves cannot cut an order
// change off halfway.
TEST(FyersRouteTable, TheMutationRoutesRunDetached) {
  for (auto route :
       {FyersRoute::PlaceOrders, FyersRoute::CancelAllOrders, FyersRoute::CancelOrder,
        FyersRoute::ModifyOrder, FyersRoute::RefreshPositions, FyersRoute::MasterGenerate}) {
    EXPECT_TRUE(fyers_backend::routes::fyers_route_is_detached(route));
  }
  // The method does not decide it: replacing the subscriptions is a POST and still runs with its
  // client.
  for (auto route : {FyersRoute::Orders, FyersRoute::Balance, FyersRoute::Margin,
                     FyersRoute::OrderHistory, FyersRoute::ReplaceSubscriptions}) {
    EXPECT_FALSE(fyers_backend::routes::fyers_route_is_detached(route));
  }
}

// A route of the harness: waits for `gate`, then counts itself done.
rt::Task<fyers_backend::routes::RouteOutcome> gated_route(rt::CancellationToken gate,
                                                          std::shared_ptr<std::atomic<int>> done) {
  // An abort ends the route while it waits here, so the counter moves only for a route whose gate
  // was opened. Both arguments are held by value, which keeps them alive for as long as the task
  // runs.
  co_await gate.cancelled();
  done->fetch_add(1);
  co_return json{{"success", true}};
}

// Follows three routes through the task group: one that finishes after its client has gone, one
// that the stop has to end, and one that arrives after the group has closed. The order matters,
// because closing the group is final for the rest of the test.
TEST_F(FyersFrame, ADetachedRouteOutlivesItsClientAndTheStopBoundsIt) {
  (void)store_session();
  rt::CancellationToken gate;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto client_side =
      rt::spawn(rt_.executor(), fyers_backend::routes::fyers_run_detached_route(
                                    state_, "route POST /test", gated_route(gate, done)));
  // Waits until the route is in the group; an abort before that could end the client's task with
  // the route not yet started.
  ASSERT_TRUE(eventually([&] { return tasks_.size() == 1; }));
  client_side.abort();  // the client went away
  (void)rt_.block_on(rt::timeout(5s, client_side.join()));
  // The abort reached only the waiting side: the route is still listed under its name and has not
  // counted itself done.
  EXPECT_EQ(tasks_.running(), std::vector<std::string>{"route POST /test"});
  EXPECT_EQ(done->load(), 0);
  gate.cancel();
  // Counting and leaving the group are separate moments, so both are awaited; the next route's
  // wait for a size of 1 needs the group empty first.
  ASSERT_TRUE(eventually([&] { return done->load() == 1 && tasks_.size() == 0; }));

  // One that never ends: the group's bounded stop names it and ends it.
  rt::CancellationToken never;
  auto waiting =
      rt::spawn(rt_.executor(), fyers_backend::routes::fyers_run_detached_route(
                                    state_, "route POST /stuck", gated_route(never, done)));
  ASSERT_TRUE(eventually([&] { return tasks_.size() == 1; }));
  // Nobody opens this gate, so the 100 ms run out and the call returns the names still running. It
  // also closes the group to new routes.
  EXPECT_EQ(rt_.block_on(tasks_.close_and_wait(100ms)),
            std::vector<std::string>{"route POST /stuck"});
  // The wait only reports what is left; this call ends it, and the client still waiting then gets
  // the interrupted error instead of hanging.
  tasks_.abort_all();
  auto answer = rt_.block_on(rt::timeout(5s, waiting.join()));
  // The results are nested: `answer` belongs to the timeout, `*answer` to the join and `**answer`
  // to the route. The first two must succeed, so the failure is the route's own reply and not a
  // lost task.
  ASSERT_TRUE(answer && *answer);
  ASSERT_FALSE(**answer);
  EXPECT_EQ((**answer).error().text, fyers_backend::routes::kFyersRouteInterrupted);
  // The group is closed now: nothing more runs.
  const auto late = rt_.block_on(fyers_backend::routes::fyers_run_detached_route(
      state_, "route POST /late", gated_route(gate, done)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, fyers_backend::routes::kFyersRouteInterrupted);
  // `gate` was opened earlier, so the late route would have counted to 2 at once had it run.
  // Staying at 1 shows that its body never got past the wait.
  EXPECT_EQ(done->load(), 1);
  // The dispatcher's mutation routes run in the group too; the others do not.
  EXPECT_EQ(call("POST", "/api/trading/orders", R"({"orders":[]})").body,
            error_body(fyers_backend::routes::kFyersRouteInterrupted));
  // A read needs no place in the group, so it is still answered after the group has closed.
  EXPECT_EQ(call("GET", "/api/trading/account").status, 200);
}

}  // namespace
}  // namespace fyers_test
