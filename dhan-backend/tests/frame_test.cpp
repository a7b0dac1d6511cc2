// The Dhan local API frame on the Dhan router itself, its route table and the status routes.
#include "dhan-backend/src/routes/frame.h"

#include "dhan-backend/src/routes/status.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;
using routes::DhanRoute;
using routes::DhanRouteMatch;

// The 503 text expected for requests that need a session when none is usable.
const std::string kNoSession =
    "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.";

// Replaces the client's session while holding its write lock, which the guard keeps until the
// coroutine ends. The client is taken as a shared pointer by value, so the coroutine owns a
// reference for as long as it runs.
rt::Task<void> place_session(std::shared_ptr<const client::DhanClient> client,
                             std::optional<client::DhanSession> session) {
  auto guard = co_await client->session->lock.write();
  client->session->value = std::move(session);
}

// The complete error reply. The cases compare whole bodies, so an extra or missing key fails them
// just as a different text does.
json error_body(std::string_view text) {
  return json{{"error", text}, {"success", false}};
}

// Gives each test its own started broker and stops it afterwards, so sessions, catalogs and books
// set by one test do not reach the next. Tests begin signed out and call `sign_in` when they need
// a session.
class DhanFrame : public DhanRig {
 public:
  void SetUp() override {
    auto started = start();
    // A failed start ends `SetUp` here with `runtime__` empty. GoogleTest then skips the test body
    // but still runs `TearDown`, which is why that checks the optional first.
    ASSERT_TRUE(started) << started.error();
    runtime__.emplace(std::move(*started));
  }
  void TearDown() override {
    if (runtime__) (void)stop(std::move(*runtime__));
  }
  // Needs a started broker, as it dereferences `runtime__` without a check. The reference is
  // const, yet the tests set feeds, books and errors through it.
  const lib::DhanState& state() const { return *runtime__->state; }

  // Puts a session in place directly, without a login request. The expiry is counted from the
  // rig's clock, so `lifetime` is what remains at the moment of the call. Calling it again
  // replaces the session, which the tests use to change the plan or the time left.
  void sign_in(json profile = json{{"dataPlan", "Active"}},
               std::chrono::seconds lifetime = std::chrono::hours(24)) {
    runtime_.block_on(place_session(
        state().client,
        client::DhanSession("access-token", 1, std::move(profile), clock_->now() + lifetime)));
  }

  using Reply = RouteReply;
  Reply call(std::string method, std::string target, std::string body = {}) {
    return route_call(runtime_, *runtime__, std::move(method), std::move(target), std::move(body));
  }

  // The broker under test. The rig's `runtime_`, with one underscore, is another object: it runs
  // the coroutines.
  std::optional<lib::DhanBrokerRuntime> runtime__;
};

struct FrameCase {
  std::string method;
  std::string target;
  std::string body;
  int status;
  json reply;
};

// Sends the cases in order to one running broker, so whatever a request changes is visible to
// those after it. A mismatch is reported with method and target, and the remaining cases still
// run.
void expect_cases(DhanFrame& t, const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    const auto got = t.call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.reply) << c.method << " " << c.target;
  }
}

const json kHealth = json{{"broker", "dhan"}, {"success", true}};

// An unknown path gets 503 and not 404 here, so the session is checked before the route table.
// `/health` is open to GET only, and even there an oversized or malformed body is refused with
// 400, although the route has no use for a body.
TEST_F(DhanFrame, SignedOutOnlyTheTwoStatusPathsAnswer) {
  // Two quotes around limit − 2 letters make a valid JSON string of exactly the limit. The case
  // with one more space is therefore a single byte over and shows that the limit itself is still
  // accepted.
  const std::string at_limit =
      "\"" + std::string(broker_core::routes::kLocalApiBodyLimit - 2, 'a') + "\"";
  expect_cases(*this,
               {
                   {"GET", "/health", "", 200, kHealth},
                   {"GET", "/health", R"({"ignored":true})", 200, kHealth},
                   {"GET", "/health", at_limit, 200, kHealth},
                   {"GET", "/health", at_limit + " ", 400, error_body("Request body too large")},
                   {"GET", "/health", "{bad", 400, error_body("Invalid JSON request")},
                   {"POST", "/health", "", 503, error_body(kNoSession)},
                   {"GET", "/api/market/status", "", 503, error_body(kNoSession)},
                   {"GET", "/api/trading/health", "", 503, error_body(kNoSession)},
                   {"GET", "/no/such/path", "", 503, error_body(kNoSession)},
                   {"GET", "/api/auth/dhan/login", "", 503, error_body(kNoSession)},
               });
}

// With a session, paths that gave 503 now reach the table. A known path with the wrong method is
// an unknown endpoint, 404, and a trailing slash makes a different path.
TEST_F(DhanFrame, SignedInTheTableDecides) {
  sign_in();
  // Order ids that are empty, contain a slash or run to 65 characters are refused. For modify this
  // comes before the readiness check: "a/b" gets the id error, while "x" gets as far as the wait
  // for feeds. A positions refresh without `reviewed_correlations` asks for a review first; with
  // the list, the number 1 beside "a" is refused as an id. The local positions reply is still
  // unsynced at revision 0, since no snapshot has been taken.
  expect_cases(
      *this,
      {
          {"POST", "/health", "", 404, error_body("Unknown endpoint: /health")},
          {"PUT", "/api/trading/orders", "", 404,
           error_body("Unknown endpoint: /api/trading/orders")},
          {"GET", "/api/trading/orders/x/cancel", "", 404,
           error_body("Unknown endpoint: /api/trading/orders/x/cancel")},
          {"GET", "/api/market/status/", "", 404,
           error_body("Unknown endpoint: /api/market/status/")},
          {"GET", "/api/holdings", "", 404, error_body("Unknown endpoint: /api/holdings")},
          {"GET", "/api/market/master/status", "", 200,
           json{{"exists", false}, {"instrument_count", 0}, {"success", true}}},
          {"GET", "/api/trading/positions/local", "", 200,
           json{{"data", json::array()},
                {"positions", json::array()},
                {"positions_revision", 0},
                {"success", true},
                {"synced", false},
                {"synchronizing", true}}},
          {"GET", "/api/trading/orders//history", "", 400, error_body("Invalid Dhan order ID")},
          {"GET", "/api/trading/orders/a/b/history", "", 400, error_body("Invalid Dhan order ID")},
          {"GET", "/api/trading/orders/" + std::string(65, '7') + "/history", "", 400,
           error_body("Invalid Dhan order ID")},
          {"POST", "/api/trading/orders/a/b/cancel", "", 400, error_body("Invalid Dhan order ID")},
          {"POST", "/api/trading/orders/x/modify", "", 400,
           error_body("Wait for Dhan feeds, data subscription and position/order "
                      "reconciliation before trading.")},
          {"POST", "/api/trading/orders/a/b/modify", "", 400, error_body("Invalid Dhan order ID")},
          {"POST", "/api/trading/positions/refresh", "", 400,
           error_body("Refresh and review Dhan orders before clearing an uncertain order hold")},
          {"POST", "/api/trading/positions/refresh", R"({"reviewed_correlations":["a",1]})", 400,
           error_body("Invalid reviewed Dhan correlation ID")},
          {"GET", "/api/trading/payoff?underlying=NIFTY", "", 400,
           error_body("Refresh Dhan positions before calculating payoff")},
          {"POST", "/api/trading/orders", R"({"orders":[]})", 400,
           error_body("Wait for Dhan feeds, data subscription and position/order "
                      "reconciliation before trading.")},
          {"POST", "/api/trading/orders//cancel", "", 400, error_body("Invalid Dhan order ID")},
          {"GET", "/api/trading/account", "", 200,
           json{{"account",
                 {{"account_type", "client"},
                  {"user_id", std::string(kClientId)},
                  {"user_name", std::string(kClientId)}}},
                {"account_type", "client"},
                {"success", true},
                {"user_id", std::string(kClientId)}}},
          {"GET", "/api/market/status", "{bad", 400, error_body("Invalid JSON request")},
      });
  // A repeated query key and a body the route does not need leave the request valid.
  EXPECT_EQ(call("GET", "/api/market/status?a=1&a=2", R"({"x":1})").status, 200);
}

// Calls the matcher directly, without a broker or session. The second half of a match is the text
// taken from the path, empty for exact routes.
TEST(DhanRouteTable, ExactRoutesThenPrefixRoutesInTheirOrder) {
  // For cancel, modify and order history the whole middle part is taken, slashes included, so
  // "a/b" arrives intact and the handler has to refuse it. "%41" stays undecoded. The candle route
  // takes the last segment, "34" of "12/34". A market path ending in "/history" goes to the
  // straddle route even below "chart/ticks/", so that test has to precede the ticks prefix.
  const struct {
    std::string_view method;
    std::string_view path;
    // No value means that the table has no route for this method and path, as for PUT on the
    // orders path.
    std::optional<DhanRouteMatch> match;
  } cases[] = {
      {"GET", "/api/market/status", DhanRouteMatch{DhanRoute::MarketStatus, ""}},
      {"GET", "/api/market/health", DhanRouteMatch{DhanRoute::MarketStatus, ""}},
      {"GET", "/api/trading/health", DhanRouteMatch{DhanRoute::TradingHealth, ""}},
      {"POST", "/api/market/subscriptions", DhanRouteMatch{DhanRoute::ReplaceSubscriptions, ""}},
      {"GET", "/api/market/subscriptions", DhanRouteMatch{DhanRoute::Subscriptions, ""}},
      {"DELETE", "/api/trading/orders", DhanRouteMatch{DhanRoute::CancelAllOrders, ""}},
      {"PUT", "/api/trading/orders", std::nullopt},
      {"PATCH", "/api/market/status", std::nullopt},
      {"GET", "/api/market/chart/ohlc/12/34", DhanRouteMatch{DhanRoute::ChartCandles, "34"}},
      {"POST", "/api/market/chart/ohlc/12", std::nullopt},
      {"GET", "/api/market/chart/ticks/5", DhanRouteMatch{DhanRoute::ChartTicks, "5"}},
      {"GET", "/api/market/chart/ticks/123/history",
       DhanRouteMatch{DhanRoute::StraddleHistory, "history"}},
      {"GET", "/api/market/atm-straddle/history",
       DhanRouteMatch{DhanRoute::StraddleHistory, "history"}},
      {"GET", "/api/market/cpr/NIFTY", DhanRouteMatch{DhanRoute::Cpr, "NIFTY"}},
      {"POST", "/api/trading/orders//cancel", DhanRouteMatch{DhanRoute::CancelOrder, ""}},
      {"POST", "/api/trading/orders/a/b/modify", DhanRouteMatch{DhanRoute::ModifyOrder, "a/b"}},
      {"GET", "/api/trading/orders/77/history", DhanRouteMatch{DhanRoute::OrderHistory, "77"}},
      {"GET", "/api/trading/orders//history", DhanRouteMatch{DhanRoute::OrderHistory, ""}},
      {"GET", "/api/trading/orders/x/cancel", std::nullopt},
      {"POST", "/api/trading/orders/abcdef", std::nullopt},
      {"POST", "/api/trading/orders/%41/cancel", DhanRouteMatch{DhanRoute::CancelOrder, "%41"}},
      {"GET", "/api/session", std::nullopt},  // answered before the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::dhan_match_route(c.method, c.path), c.match) << c.method << " " << c.path;
  }
}

// Both status paths give the same body, and the steps build on each other: the error set while
// signed out is still reported after the sign-in.
TEST_F(DhanFrame, TheSignInStatusSignedOutAndSignedIn) {
  const json signed_out{{"credentials_configured", true},
                        {"data_active", false},
                        {"error", ""},
                        {"logged_in", false},
                        {"restoring_session", true},
                        {"success", true},
                        {"user_id", nullptr}};
  EXPECT_EQ(call("GET", "/api/session").body, signed_out);
  {
    // The block releases the mutex before the next request, so the handler cannot be left waiting
    // for this test.
    std::lock_guard lock(state().error_mutex);
    state().last_error = "Dhan login failed";
  }
  json with_error = signed_out;
  with_error["error"] = "Dhan login failed";
  EXPECT_EQ(call("GET", "/api/auth/dhan/status").body, with_error);
  // A session within 30 s of its expiry counts as none.
  sign_in(json{{"dataPlan", "ACTIVE"}}, 30s);
  // Exactly 30 s still reads as signed out, so the limit itself belongs to the expired side; 31 s
  // is the first whole second that counts.
  EXPECT_EQ(call("GET", "/api/session").body, with_error);
  sign_in(json{{"dataPlan", "ACTIVE"}}, 31s);
  EXPECT_EQ(call("GET", "/api/session").body, (json{{"credentials_configured", true},
                                                    {"data_active", true},
                                                    {"error", "Dhan login failed"},
                                                    {"logged_in", true},
                                                    {"restoring_session", false},
                                                    {"success", true},
                                                    {"user_id", kClientId}}));
}

// Compares a signed-in broker that has nothing else with one where plan, catalog, feed and
// subscription are all present. They change together, so this does not show which of them `ready`
// depends on.
TEST_F(DhanFrame, TheMarketStatusReadsTheCatalogSizeTheFeedAndTheSubscriptions) {
  sign_in(json{{"dataPlan", "Inactive"}});
  const json empty{{"data_active", false},  {"has_subscriptions", false},
                   {"instrument_count", 0}, {"logged_in", true},
                   {"ready", false},        {"success", true},
                   {"user_id", kClientId},  {"ws_connected", false}};
  EXPECT_EQ(call("GET", "/api/market/status").body, empty);
  // One row is installed, which is where the later `instrument_count` of 1 comes from.
  lib::dhan_install_catalog(state(), std::make_shared<const lib::DhanInstalledCatalog>(
                                         std::vector<catalog::Instrument>{sample_option()}));
  {
    std::lock_guard lock(state().subscriptions_mutex);
    state().subscriptions.push_back(json{{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}});
  }
  state().market_feed_connected = true;
  // Replaces the session with the inactive plan by one with the default active plan.
  sign_in();
  EXPECT_EQ(call("GET", "/api/market/health").body, (json{{"data_active", true},
                                                          {"has_subscriptions", true},
                                                          {"instrument_count", 1},
                                                          {"logged_in", true},
                                                          {"ready", true},
                                                          {"success", true},
                                                          {"user_id", kClientId},
                                                          {"ws_connected", true}}));
}

// `connected` and `ws_connected` are true only when the feed is up and the book is synced, while
// `synced` reports the book alone. A synced book without a feed thus gives `synced` true and both
// others false.
TEST_F(DhanFrame, TheTradingHealthTakesTheOrderFeedAndTheBookTogether) {
  sign_in();
  {
    std::lock_guard lock(state().trading_mutex);
    // Inserted out of order on purpose: the reply lists the ids in byte order, where the capital
    // in "Alpha" sorts before the small letters.
    for (const char* id : {"zeta", "Alpha", "beta"})
      state().book.pending_intents.emplace(id, json::object());
  }
  const struct {
    bool feed;
    bool synced;
    bool connected;
  } cases[] = {
      {true, false, false}, {false, true, false}, {true, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    state().order_feed_connected = c.feed;
    {
      // The book is changed under its mutex, and the lock is gone before the request below reads
      // it.
      std::lock_guard lock(state().trading_mutex);
      state().book.synced = c.synced;
    }
    EXPECT_EQ(call("GET", "/api/trading/health").body,
              (json{{"connected", c.connected},
                    {"pending_unknown", 3},
                    {"pending_unknown_ids", {"Alpha", "beta", "zeta"}},
                    {"snapshot_mode", "stream"},
                    {"success", true},
                    {"synced", c.synced},
                    {"ws_connected", c.connected}}))
        << c.feed << c.synced;
  }
}

// Case is ignored but spaces are not trimmed, so " active" is inactive. A number, a missing key,
// an array or a null profile gives false and does not throw.
TEST(DhanDataPlan, ActiveIgnoringAsciiCaseAndNothingElse) {
  const struct {
    json profile;
    bool active;
  } cases[] = {
      {json{{"dataPlan", "Active"}}, true},
      {json{{"dataPlan", "active"}}, true},
      {json{{"dataPlan", "ACTIVE"}}, true},
      {json{{"dataPlan", "Inactive"}}, false},
      {json{{"dataPlan", " active"}}, false},
      {json{{"dataPlan", 1}}, false},
      {json{{"plan", "Active"}}, false},
      {json::array({"Active"}), false},
      {json(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib::dhan_data_plan_active(c.profile), c.active) << c.profile;
}

// Three rows are used: the sample at position 0, and two sharing token 77 at positions 1 and 2.
// They tell an indexed answer from one found by scanning.
TEST_F(DhanFrame, CatalogLookupTrustsTheIndexOnlyWhereItCarriesTheToken) {
  auto first = sample_option();
  auto second = sample_option();
  second.token = 77;
  second.symbol = "SECOND";
  auto duplicate = second;
  duplicate.symbol = "DUPLICATE";
  // Held as non-const so that the index can be altered before the catalog is installed.
  auto installed = std::make_shared<lib::DhanInstalledCatalog>(
      std::vector<catalog::Instrument>{first, second, duplicate});
  // Nothing is installed yet, so the rows built above cannot be found.
  EXPECT_EQ(lib::dhan_catalog_instrument(state(), 77).error(),
            "Dhan instrument is absent from the current catalog");
  installed->index.insert_or_assign(first.token,
                                    2);  // a stale position: the scan from the front decides
  // The sample's token now points at position 2, whose row carries 77. The lookup sees the
  // mismatch, scans and still returns the row at position 0.
  lib::dhan_install_catalog(state(), installed);
  EXPECT_EQ(lib::dhan_catalog_instrument(state(), first.token).value(), first);
  // The index holds the last row of a repeated token. A scan from the front would have returned
  // "SECOND", so this answer can only come from the index.
  EXPECT_EQ(lib::dhan_catalog_instrument(state(), 77).value().symbol, "DUPLICATE");
  EXPECT_EQ(lib::dhan_catalog_instrument(state(), 78).error(),
            "Dhan instrument is absent from the current catalog");
  // Rows with a repeated token stay in the catalog; only the index is limited to one position per
  // token.
  EXPECT_EQ(lib::dhan_catalog_snapshot(state())->rows.size(), 3u);
}

}  // namespace
}  // namespace dhan_backend::tests
