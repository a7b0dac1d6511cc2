// The market status and master routes through the back end's router, over a real master.
#include "zerodha-backend/src/market/master_routes.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/tests/market/master_rig.h"

#include <gtest/gtest.h>

namespace zerodha_backend::market {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using kite_testing::eventually;
using kite_testing::KiteFault;
using master_testing::csv_text;
using master_testing::index_row;
using master_testing::MasterRig;
using master_testing::option_row;
using master_testing::small_master;
namespace net = foundation::net;

// Sends requests through a freshly built router for each call, over one rig. What carries over
// from one request to the next therefore lives in the rig's state, not in a router, and the tests
// rely on this when they generate a master and then list it.
class MasterRoutes : public ::testing::Test {
 protected:
  net::Response get(std::string target) { return call("GET", std::move(target)); }
  net::Response call(std::string method, std::string target) {
    // The handler is built anew for each call, and run() returns once the response is there.
    auto h = lib::build_zerodha_router(rig.state).handler();
    return rig.kite.run(
        h(zerodha_backend::testing::local_request(std::move(method), std::move(target))));
  }
  static nlohmann::json body(const net::Response& r) { return nlohmann::json::parse(r.body); }

  // A master with the shapes the listings must sort out.
  void load(std::vector<master_testing::CsvRow> rows) {
    // The list must be in place and the session logged in before the POST, since a generation
    // without a login is answered with 401.
    rig.serve(csv_text(rows));
    rig.kite.log_in();
    auto r = call("POST", "/api/market/master/generate");
    // A fatal assertion in a helper leaves only the helper. A test that calls load() still runs
    // its own checks after a failure here.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  MasterRig rig;
};

// Reads the three status routes on an empty state, loads a master, and reads them again.
TEST_F(MasterRoutes, StatusBeforeAndAfterAGeneration) {
  auto market = get("/api/market/status");
  EXPECT_EQ(market.status, 200);
  // Bodies are compared as whole text, so the key order counts too. The keys come out sorted by
  // name.
  EXPECT_EQ(
      market.body,
      R"({"logged_in":false,"ready":false,"success":true,"user_id":null,"ws_connected":false})");
  auto master = get("/api/market/master/status");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.body, R"({"exists":false,"generation":null,"instrument_count":0})");
  EXPECT_EQ(get("/api/market/master/progress").body,
            R"({"message":"","percent":0,"running":false,"stage":"idle"})");

  load(small_master());
  market = get("/api/market/status");
  EXPECT_EQ(
      market.body,
      R"({"logged_in":true,"ready":true,"success":true,"user_id":"AB1234","ws_connected":false})");
  master = get("/api/market/master/status");
  auto b = body(master);
  EXPECT_EQ(b["exists"], true);
  // The count is 3 single rows, 2 expiries x 3 strikes x 2 option types = 12 NIFTY options, and 2
  // SENSEX options, 17 in all.
  EXPECT_EQ(b["instrument_count"], 17);
  EXPECT_EQ(b["generation"]["row_count"], 17);
  // This is the rig's fixed clock, written with the offset +00:00 instead of Z.
  EXPECT_EQ(b["generation"]["generated_at"], "2026-12-16T03:00:00+00:00");
  // The digest depends on the CSV text, so only its length is checked: 32 bytes make 64 hex
  // digits.
  EXPECT_EQ(b["generation"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(
      get("/api/market/master/progress").body,
      R"({"message":"Kite master saved to SQLite","percent":100,"running":false,"stage":"complete"})");
}

TEST_F(MasterRoutes, GenerateAnswersAndRefusesAConcurrentRun) {
  rig.serve(csv_text(small_master()));
  // The list is already served, so the missing login is the one thing that can refuse this run.
  auto refused = call("POST", "/api/market/master/generate");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Kite login required","error_type":null,"success":false})");

  rig.kite.log_in();
  // The slowed download holds the first run in its downloading stage. At full speed it could end
  // before the second request, which would then succeed instead of getting 409.
  rig.kite.fake.fail_next("GET", "/instruments", KiteFault::slow_body(20ms, 64));
  auto h = lib::build_zerodha_router(rig.state).handler();
  // The lambda keeps its own copy of the handler, so the handler lives as long as the spawned
  // task.
  auto first = rt::spawn(rig.kite.runtime.executor(), [h]() {
    return h(zerodha_backend::testing::local_request("POST", "/api/market/master/generate"));
  });
  // Waiting for this stage proves that the first run has started. Without the wait the second
  // request could arrive first and become the accepted run.
  ASSERT_TRUE(eventually([&] { return rig.progress()["stage"] == "downloading"; }));
  auto second = call("POST", "/api/market/master/generate");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(
      second.body,
      R"({"error":"Master generation is already running","error_type":null,"success":false})");
  // The first run must still finish with all 17 rows, which shows that the refused one did not
  // disturb it.
  auto done = rig.kite.run(first.join());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"count":17,"message":"Kite master saved to SQLite","success":true})");
}

TEST_F(MasterRoutes, UnderlyingsExpiriesAndStrikes) {
  auto rows = small_master();
  // The master's only NIFTY row on BFO. It gives exchange=BFO exactly one expiry to find, while
  // the NFO rows have two.
  rows.push_back(option_row(20000, "NIFTY", "2099-01-29", 22000, "CE", "BFO"));
  auto future = option_row(20001, "NIFTY", "2099-01-29", 0, "FUT");
  // option_row() writes an -OPT segment, so a future needs its own set by hand.
  future.segment = "NFO-FUT";
  rows.push_back(future);
  load(rows);

  // BANKNIFTY and others are listed although no loaded row carries those names, so the answer does
  // not mirror the rows.
  EXPECT_EQ(
      get("/api/market/master/underlyings").body,
      R"({"success":true,"underlyings":["NIFTY","BANKNIFTY","FINNIFTY","MIDCPNIFTY","SENSEX","BANKEX"]})");
  // Names match by exact case here, so "sensex" finds nothing yet still answers 200. An extra
  // parameter such as expiry=x is ignored, but a repeated or missing underlying is a 400 in plain
  // text. The future's strike of 0 pulls the January minimum down to 0.0. February has no future
  // and starts at 21950.0. Without an expiry no strike matches, which is a 400 in JSON.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/market/master/expiries?underlying=NIFTY", 200,
       R"({"expiries":["2099-01-29","2099-02-26"],"success":true,"underlying":"NIFTY"})"},
      {"/api/market/master/expiries?underlying=SENSEX", 200,
       R"({"expiries":["2099-01-29"],"success":true,"underlying":"SENSEX"})"},
      {"/api/market/master/expiries?underlying=sensex", 200,
       R"({"expiries":[],"success":true,"underlying":"sensex"})"},
      {"/api/market/master/expiries?underlying=SENSEX&exchange=NFO", 200,
       R"({"expiries":[],"success":true,"underlying":"SENSEX"})"},
      {"/api/market/master/expiries?underlying=NIFTY&exchange=BFO&expiry=x", 200,
       R"({"expiries":["2099-01-29"],"success":true,"underlying":"NIFTY"})"},
      {"/api/market/master/expiries?underlying=NIFTY&underlying=NIFTY", 400,
       "Failed to deserialize query string: duplicate field `underlying`"},
      {"/api/market/master/expiries", 400,
       "Failed to deserialize query string: missing field `underlying`"},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=2099-01-29", 200,
       R"({"expiry":"2099-01-29","max":22050.0,"min":0.0,"success":true,"underlying":"NIFTY"})"},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=2099-02-26", 200,
       R"({"expiry":"2099-02-26","max":22050.0,"min":21950.0,"success":true,"underlying":"NIFTY"})"},
      {"/api/market/master/strikes?underlying=NIFTY", 400,
       R"({"error":"No matching strikes in master","error_type":null,"success":false})"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(MasterRoutes, OptionChainContracts) {
  auto contracts = [&](std::string query) {
    return get("/api/market/option-chain/contracts?" + query);
  };
  rig.serve(csv_text(small_master()));
  // This query lacks an expiry as well, yet the answer is 401. The login is checked first, and the
  // same query gets 400 once logged in.
  auto logged_out = contracts("underlying=NIFTY");
  EXPECT_EQ(logged_out.status, 401);

  auto rows = small_master();
  // A put without a call at its strike. Its row must leave out the ce keys rather than write them
  // as null.
  rows.push_back(option_row(30000, "NIFTY", "2099-01-29", 21900, "PE"));
  auto near_twin = option_row(30001, "NIFTY", "2099-01-29", 22000, "CE");
  // 22000.004 has to fall into the 22000.0 row. There the expected call is 30001 and no longer
  // 10000, while the put 10001 stays.
  near_twin.strike = "22000.004";
  near_twin.symbol = "NIFTYTWIN";
  rows.push_back(near_twin);
  load(rows);

  auto missing = contracts("underlying=NIFTY");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"An expiry is required","error_type":null,"success":false})");

  // Here the lower-case name is accepted and reported as NIFTY, and exchange=BFO does not filter
  // out the NFO contracts. The rows come back by ascending strike although the master holds them
  // as 22000, 22050, 21950.
  auto nifty = contracts("underlying=nifty&exchange=BFO&expiry=2099-01-29");
  ASSERT_EQ(nifty.status, 200);
  EXPECT_EQ(
      nifty.body,
      R"({"expiry":"2099-01-29","index":"NIFTY","rows":[)"
      R"({"pe_id":30000,"pe_lot":75,"strike":21900.0},)"
      R"({"ce_id":10004,"ce_lot":75,"pe_id":10005,"pe_lot":75,"strike":21950.0},)"
      R"({"ce_id":30001,"ce_lot":75,"pe_id":10001,"pe_lot":75,"strike":22000.0},)"
      R"({"ce_id":10002,"ce_lot":75,"pe_id":10003,"pe_lot":75,"strike":22050.0}],"success":true})");
  // Tokens 10012 and 10013 follow the twelve NIFTY options, which take 10000 to 10011.
  auto sensex = contracts("underlying=sensex&expiry=2099-01-29");
  EXPECT_EQ(
      sensex.body,
      R"({"expiry":"2099-01-29","index":"SENSEX","rows":[)"
      R"({"ce_id":10012,"ce_lot":75,"pe_id":10013,"pe_lot":75,"strike":80000.0}],"success":true})");
  // An expiry that matches nothing is an empty chain with success, unlike a query that names no
  // expiry.
  EXPECT_EQ(contracts("underlying=NIFTY&expiry=2001-01-01").body,
            R"({"expiry":"2001-01-01","index":"NIFTY","rows":[],"success":true})");
}

TEST_F(MasterRoutes, ChartInstruments) {
  // With no master loaded the list is empty, not an error.
  EXPECT_EQ(get("/api/market/chart/instruments").body, R"({"spot_instruments":[]})");
  auto rows = small_master();
  rows.push_back(index_row(264969, "INDIA VIX"));
  // An index that must stay out of the answer. INDIA VIX is listed, with its name written without
  // the space, and the equity row is left out too.
  rows.push_back(index_row(1, "NIFTY AUTO"));
  load(rows);
  EXPECT_EQ(
      get("/api/market/chart/instruments").body,
      R"({"spot_instruments":[)"
      R"({"instrumentId":256265,"optionType":"SPOT","strike":"SPOT","underlying":"NIFTY"},)"
      R"({"instrumentId":265,"optionType":"SPOT","strike":"SPOT","underlying":"SENSEX"},)"
      R"({"instrumentId":264969,"optionType":"SPOT","strike":"SPOT","underlying":"INDIAVIX"}]})");
}

}  // namespace
}  // namespace zerodha_backend::market
