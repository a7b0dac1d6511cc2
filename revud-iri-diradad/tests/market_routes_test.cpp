// The Kotak market routes, the sign-in status and the sign-in retry, sent as HTTP requests into
// the router of a real start; the generate route downloads from the fake Kotak.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/market/routes/router.h"
#include "testing/fakes/kotak/fake_scrip_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace routes = revud_iri_diradad::market::routes;
namespace registry = revud_iri_diradad::market::registry;
using registry::KotakInstrument;
using testing::fakes::FakeReply;
using testing::fakes::kotak::FakeScripMaster;
using testing::fakes::kotak::fixture;

// Adds nothing to the rig; it gives these tests a suite name of their own and a base for
// KotakMasterGenerateTest.
class KotakMarketRoutesTest : public KotakRoutesTest {};

// An option row, a call on nse_fo unless told otherwise. Passing std::nullopt as the type leaves
// the row without one, which the pickers treat as no option.
KotakInstrument option(std::string token, std::string name, std::string expiry, double strike,
                       std::optional<std::string> type = "CE", std::string segment = "nse_fo") {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = std::move(segment);
  // Built from the member, since `token` was moved away above.
  i.trading_symbol = "SYM" + i.instrument_token;
  i.instrument_name = std::move(name);
  i.option_type = std::move(type);
  i.strike_price = strike;
  i.expiry = std::move(expiry);
  return i;
}

// A row with just a token, a segment and a symbol. Tests also use it for derivative segments where
// nothing but the token and segment matter.
KotakInstrument cash(std::string token, std::string segment) {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = std::move(segment);
  i.trading_symbol = "CASH" + i.instrument_token;
  return i;
}

// --- query reading

TEST_F(KotakMarketRoutesTest, RefusedQueriesAnswerPlainText400) {
  // With a registry in place, even an empty one, the 404 for a missing registry cannot take the
  // place of the expected 400.
  install({});
  // With several fields missing, the text names the first: expiries without any query reports
  // `underlying` and not `exchange_segment`. A repeated key is an error and not a last-one-wins.
  // Booleans are matched by case, and 4294967296 is 2^32, one more than an unsigned 32-bit
  // interval can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/market/master/strikes?underlying=NIFTY&expiry=26DEC2024",
       "Failed to deserialize query string: missing field `exchange_segment`"},
      {"/api/market/master/expiries",
       "Failed to deserialize query string: missing field `underlying`"},
      {"/api/market/master/expiries?exchange_segment=nse_fo",
       "Failed to deserialize query string: missing field `underlying`"},
      {"/api/market/master/expiries?underlying=NIFTY&underlying=BANKNIFTY&exchange_segment=nse_fo",
       "Failed to deserialize query string: duplicate field `underlying`"},
      {"/api/market/chart/ohlc/26000?spot=1",
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/api/market/chart/ohlc/26000?spot=TRUE",
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/api/market/chart/ohlc/26000?interval=-5",
       "Failed to deserialize query string: invalid digit found in string"},
      {"/api/market/chart/ohlc/26000?interval=4294967296",
       "Failed to deserialize query string: number too large to fit in target type"},
      // A "+" written as such in a query is a space after form decoding.
      {"/api/market/chart/ohlc/26000?interval=+5",
       "Failed to deserialize query string: invalid digit found in string"},
      {"/api/market/option-chain/contracts?underlying=NIFTY",
       "Failed to deserialize query string: missing field `expiry`"},
      {"/api/market/atm-straddle/history?expiry=27MAR2025&date=2025-03-01",
       "Failed to deserialize query string: missing field `underlying`"},
  };
  for (auto [target, text] : cases) {
    auto res = get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, text) << target;
    // A refused query is answered in plain text, unlike the JSON object with "error" and "success"
    // that the routes themselves return.
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8") << target;
  }
}

TEST_F(KotakMarketRoutesTest, QueriesThatReadPassToTheRoute) {
  // Keys outside the record pass, and the read query reaches the route's own work: a bare token
  // without a registry (404), a chart token that is no index spelling (200 refusal), a date
  // that does not read (500).
  const std::pair<const char*, int> reached[] = {
      {"/api/market/chart/ohlc/26000?interval=5&fresh=1", 404},
      {"/api/market/chart/ohlc/26000?interval=%2B5&spot=true", 200},
      {"/api/market/chart/ohlc/26000", 404},
      {"/api/market/chart/ticks/26000?date=", 500}};
  // Runs before the install further down, because the 404 for a bare token depends on there being
  // no registry yet.
  for (auto [target, status] : reached) {
    auto res = get(target);
    EXPECT_EQ(res.status, status) << target;
    EXPECT_FALSE(res.body.starts_with("Failed to deserialize")) << target;
  }
  // The same queries are now read without HTTP, to see the values. An absent `spot` is false,
  // while absent optional fields stay empty, and the unknown key `fresh` is ignored.
  auto ohlc = routes::kotak_query_from_map<routes::ChartOhlcQuery>("interval=5&fresh=1");
  ASSERT_TRUE(ohlc);
  EXPECT_EQ(ohlc->interval, 5u);
  EXPECT_FALSE(ohlc->spot);
  EXPECT_FALSE(ohlc->underlying);
  ohlc = routes::kotak_query_from_map<routes::ChartOhlcQuery>(
      "interval=%2B5&spot=true&underlying=&start_date=2025-03-01");
  ASSERT_TRUE(ohlc);
  // "%2B" decodes to a plus sign, and "+5" is read as 5.
  EXPECT_EQ(ohlc->interval, 5u);
  // Zero is accepted at this stage: reading checks that the number fits its type and not that it
  // is a useful interval.
  ohlc = routes::kotak_query_from_map<routes::ChartOhlcQuery>("spot=false&interval=0");
  ASSERT_TRUE(ohlc);
  EXPECT_EQ(ohlc->interval, 0u);
  EXPECT_FALSE(ohlc->spot);
  ohlc = routes::kotak_query_from_map<routes::ChartOhlcQuery>(
      "spot=true&underlying=&start_date=2025-03-01");
  ASSERT_TRUE(ohlc);
  EXPECT_TRUE(ohlc->spot);
  // A key with nothing after "=" is present with an empty text, which is not the same as an absent
  // key.
  EXPECT_EQ(ohlc->underlying, std::optional<std::string>(""));
  EXPECT_EQ(ohlc->start_date, std::optional<std::string>("2025-03-01"));
  EXPECT_FALSE(ohlc->interval);
  // 2^32 - 1, the largest interval that fits; the next number up is refused in the test above.
  ohlc = routes::kotak_query_from_map<routes::ChartOhlcQuery>("interval=4294967295");
  ASSERT_TRUE(ohlc);
  EXPECT_EQ(ohlc->interval, 4294967295u);
  auto ticks = routes::kotak_query_from_map<routes::TicksQuery>("date=");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->date, std::optional<std::string>(""));
  // A target without any "?" reads as a record with nothing set.
  EXPECT_FALSE(routes::kotak_query_from_map<routes::TicksQuery>(std::nullopt)->date);

  // underlying= is present and empty: the route answers, with nothing matching.
  install({option("1", "NIFTY", "27MAR2025", 22000.0)});
  auto res = get("/api/market/master/expiries?underlying=&exchange_segment=nse_fo");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"expiries":[],"success":true})");
  // "%5F" is an encoded underscore, so the segment reads as nse_fo. The bare `x` has neither "="
  // nor a value and is ignored like other unknown keys.
  res = get("/api/market/master/expiries?underlying=NIFTY&exchange_segment=nse%5Ffo&x");
  EXPECT_EQ(res.body, R"({"expiries":["27MAR2025"],"success":true})");
}

TEST_F(KotakMarketRoutesTest, EveryRouteOfTheTableIsRegistered) {
  // One path, two methods, two handlers.
  EXPECT_EQ(get("/api/market/subscriptions").body, R"({"subscriptions":[],"success":true})");
  // The text is the POST handler's refusal of a request without a JSON content type, so it shows
  // that POST reaches a handler different from that of GET.
  EXPECT_EQ(post("/api/market/subscriptions").body,
            "Expected request with `Content-Type: application/json`");
  // 405 and not 404: the path is known, but not with this method.
  EXPECT_EQ(call(backend(), net::Request("PUT", "/api/market/subscriptions")).status, 405);
  // The built routes answer their own work, with the state; the CORS layer lies over them.
  for (const char* target :
       {"/api/market/status", "/api/market/master/status", "/api/market/chart/instruments",
        "/api/market/chart/ticks/26000",
        "/api/market/atm-straddle/history?underlying=NIFTY&expiry=27MAR2025"}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*") << target;
  }
  // The candle routes ask Kotak, which needs a session.
  for (const char* target : {"/api/market/chart/ohlc/NIFTY?spot=true", "/api/market/cpr/NIFTY"}) {
    // There is no session in this test, so the routes stop with an Auth error, which is answered
    // as 401, before anything can be asked of Kotak.
    auto res = get(target);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body,
              R"({"error":"authentication error: Kotak session has no market-data base URL",)"
              R"("success":false})")
        << target;
  }
}

TEST(KotakTokenSegmentSearch, WalksTheFourSegmentsInOrderAndNeverMcx) {
  // The rows are deliberately not in search order. Token 500 is found in nse_fo and then in
  // bse_cm, though bse_cm was listed earlier, and its mcx_fo row is not reported.
  const auto reg = registry::kotak_build_registry(
      {cash("500", "mcx_fo"), cash("500", "bse_cm"), cash("500", "nse_fo"), cash("9", "mcx_fo")});
  // The search object remembers how far it has come, so each call continues after the segment
  // returned last. Once it has run out, it keeps answering nullopt.
  routes::KotakTokenSegmentSearch search;
  EXPECT_EQ(routes::kotak_next_token_segment(search, reg, "500"), "nse_fo");
  EXPECT_EQ(routes::kotak_next_token_segment(search, reg, "500"), "bse_cm");
  EXPECT_EQ(routes::kotak_next_token_segment(search, reg, "500"), std::nullopt);
  EXPECT_EQ(routes::kotak_next_token_segment(search, reg, "500"), std::nullopt);
  // A new token needs a new search. Token 9 exists in mcx_fo alone, so nothing is found.
  routes::KotakTokenSegmentSearch other;
  EXPECT_EQ(routes::kotak_next_token_segment(other, reg, "9"), std::nullopt);
  routes::KotakTokenSegmentSearch cash_first;
  const auto reg2 = registry::kotak_build_registry({cash("7", "bse_fo"), cash("7", "nse_cm")});
  EXPECT_EQ(routes::kotak_next_token_segment(cash_first, reg2, "7"), "nse_cm");
  EXPECT_EQ(routes::kotak_next_token_segment(cash_first, reg2, "7"), "bse_fo");
}

TEST_F(KotakMarketRoutesTest, RepliesKeepKeyOrderFloatFractionsAndNullForNonFinite) {
  // Three different strikes, one of them infinite and one from a put: strikes are gathered from
  // calls and puts alike.
  install({option("1", "NIFTY", "27MAR2025", 24000.0),
           option("2", "NIFTY", "27MAR2025", std::numeric_limits<double>::infinity()),
           option("3", "NIFTY", "27MAR2025", 24050.5, "PE")});
  auto res =
      get("/api/market/master/strikes?underlying=NIFTY&expiry=27MAR2025&exchange_segment=nse_fo");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  // JSON has no infinity, so that strike is written as null, in last place where sorting puts it.
  // A whole number keeps its ".0", so a client sees the strikes as floats.
  EXPECT_EQ(res.body, R"({"strikes":[24000.0,24050.5,null],"success":true})");
}

// --- status and sign-in

TEST_F(KotakMarketRoutesTest, SignInStatusBeforeAndAfterASignIn) {
  // Before a sign-in the status says that a session is being restored, and the user id is an empty
  // text, not null.
  auto res = get("/api/auth/kotak/status");
  EXPECT_EQ(res.status, 200);
  // The back end says credentials_configured itself.
  EXPECT_EQ(res.body,
            R"({"credentials_configured":true,"logged_in":false,"restoring_session":true,)"
            R"("success":true,"user_id":""})");
  // Storing a session is enough to change the reply; the back end does not have to be restarted.
  sign_in("session-token", "YX1AB");
  EXPECT_EQ(get("/api/auth/kotak/status").body,
            R"({"credentials_configured":true,"logged_in":true,"restoring_session":false,)"
            R"("success":true,"user_id":"YX1AB"})");
}

TEST_F(KotakMarketRoutesTest, MarketStatusReadsRegistryFeedAndCashMarketStatus) {
  auto& market = *backend().state->market;
  EXPECT_EQ(get("/api/market/status").body,
            R"({"has_subscriptions":false,"instrument_count":0,"logged_in":false,)"
            R"("market_status":"unknown","ready":false,"success":true,"user_id":"",)"
            R"("ws_connected":false})");

  // An empty registry does not make the market ready, though /api/market/master/status calls the
  // same registry ready, as MasterStatusBeforeAndAfterAnInstall shows.
  install({});
  // Statuses of bse_cm and nse_fo are recorded but not reported: market_status stays "unknown"
  // until nse_cm has one.
  market.kotak_record_market_status({"bse_cm", "", 1, "Market open"});
  market.kotak_record_market_status({"nse_fo", "", 2, "Market closed"});
  auto body = foundation::json::parse(get("/api/market/status").body).value();
  EXPECT_EQ(body["ready"], false);
  EXPECT_EQ(body["instrument_count"], 0);
  EXPECT_EQ(body["market_status"], "unknown");

  install({cash("1", "nse_cm"), cash("2", "bse_cm")});
  market.kotak_record_market_status({"nse_cm", "", 1, "Market open"});
  // Tracking alone sets has_subscriptions; no feed is connected, so ws_connected stays false.
  market.kotak_track_subscription("nse_cm", "1", 0);
  sign_in("session-token", "YX1AB");
  EXPECT_EQ(get("/api/market/status").body,
            R"({"has_subscriptions":true,"instrument_count":2,"logged_in":true,)"
            R"("market_status":"Market open","ready":true,"success":true,"user_id":"YX1AB",)"
            R"("ws_connected":false})");
}

TEST_F(KotakMarketRoutesTest, FeedFlagReadsFalseWhileTheFeedClientIsLocked) {
  auto& r = backend();
  auto ws = [&] {
    return foundation::json::parse(get("/api/market/status").body).value()["ws_connected"];
  };
  // Sets the flag by hand, so no feed connection is needed.
  r.state->market_feed->value.connected->store(true);
  EXPECT_EQ(ws(), true);
  // A connect or a shutdown holds the client's mutex: the flag is not waited for.
  auto held = rt_.block_on([&]() -> rt::Task<json> {
    // The guard is held across the request. If the route waited for this mutex, the coroutine
    // would wait for itself and block_on would not return.
    auto guard = co_await r.state->market_feed->mutex.lock();
    auto res = co_await r.router(net::Request("GET", "/api/market/status"));
    co_return foundation::json::parse(res.body).value();
  }());
  // The flag is still true underneath: false here means that it could not be read, and the next
  // request, made with the mutex free, sees true again.
  EXPECT_EQ(held["ws_connected"], false);
  EXPECT_EQ(ws(), true);
  r.state->market_feed->value.connected->store(false);
  EXPECT_EQ(ws(), false);
}

TEST_F(KotakMarketRoutesTest, SignInRetryOnlyWithoutASessionWhileTheStartIsIdle) {
  auto& market = *backend().state->market;
  constexpr const char* kRefused =
      R"({"error":"Reconnect the Kotak terminal to replace an existing session","success":false})";
  // No session is stored in this loop, so the stage alone causes the refusal, even though the text
  // speaks of an existing session.
  for (const char* stage : {"running", "done", "error"}) {
    market.set_startup_stage(stage);
    // The epoch counts the raises of the notification. That it stays the same shows that a refused
    // request wakes nobody.
    const auto before = market.login_retry().epoch();
    auto res = post("/api/market/auth/refresh");
    EXPECT_EQ(res.status, 400) << stage;
    EXPECT_EQ(res.body, kRefused) << stage;
    EXPECT_EQ(market.login_retry().epoch(), before) << stage;
  }

  market.set_startup_stage("idle");
  // Read before the two posts, so that the wait below has a point in time from which both raises
  // lie ahead.
  const auto before = market.login_retry().epoch();
  for (int i = 0; i < 2; ++i) {
    auto res = post("/api/market/auth/refresh");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"retrying":true,"success":true})");
  }
  // Raised while nobody waited: the next wait from before sees it at once; only one is kept,
  // so a wait from now on waits.
  auto kept = rt_.block_on(rt::timeout(1s, market.login_retry().wait(before)));
  EXPECT_TRUE(kept && *kept);
  // Starting from the current epoch, the second post leaves nothing over: the wait has to run its
  // full 50 ms.
  auto more = rt_.block_on(market.login_retry().wait_until(
      market.login_retry().epoch(), std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(more, rt::Notify::WaitResult::Elapsed);

  // The stage is still idle, so it is now the session that causes the refusal.
  sign_in("session-token", "YX1AB");
  const auto signed_in = market.login_retry().epoch();
  auto res = post("/api/market/auth/refresh");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, kRefused);
  EXPECT_EQ(market.login_retry().epoch(), signed_in);
}

// --- master

TEST_F(KotakMarketRoutesTest, MasterStatusBeforeAndAfterAnInstall) {
  constexpr const char* kNone =
      R"({"counts":{},"exists":false,"instrument_count":0,"last_updated":null,"ready":false,)"
      R"("segments":[],"startup_stage":"idle","success":true})";
  EXPECT_EQ(get("/api/market/master/status").body, kNone);

  // The clock is set first, because the install stamps the registry with the time at that moment.
  clock_->set(at("2026-01-05T03:45:10Z"));
  // A registry without rows still counts as installed: exists and ready turn true with a count of
  // 0.
  install({});
  EXPECT_EQ(get("/api/market/master/status").body,
            R"({"counts":{},"exists":true,"instrument_count":0,)"
            R"("last_updated":"2026-01-05T03:45:10+00:00","ready":true,"segments":[],)"
            R"("startup_stage":"idle","success":true})");

  // Fractions are written with 3, 6 or 9 digits, whichever is the shortest that loses nothing: .5
  // becomes .500, .123456 stays as it is, and a whole second, as above, has no fraction.
  const std::pair<const char*, const char*> times[] = {
      {"2026-01-05T03:45:10.876543200Z", "2026-01-05T03:45:10.876543200+00:00"},
      {"2026-01-05T03:45:10.5Z", "2026-01-05T03:45:10.500+00:00"},
      {"2026-01-05T03:45:10.123456Z", "2026-01-05T03:45:10.123456+00:00"},
  };
  for (auto [now, written] : times) {
    clock_->set(at(now));
    // Installed anew in each round. The counts stay at 1 per segment, so an install replaces the
    // earlier registry and does not add to it.
    install({cash("1", "nse_cm"), cash("2", "bse_cm"), option("3", "NIFTY", "27MAR2025", 1.0)});
    auto body = foundation::json::parse(get("/api/market/master/status").body).value();
    EXPECT_EQ(body["last_updated"], written);
    EXPECT_EQ(body["counts"], (json{{"bse_cm", 1}, {"nse_cm", 1}, {"nse_fo", 1}}));
    EXPECT_EQ(body["segments"], (json{"bse_cm", "nse_cm", "nse_fo"}));
    EXPECT_EQ(body["instrument_count"], 3);
  }
  // The stage is kept apart from the registry and changes without an install.
  backend().state->market->set_startup_stage("running");
  EXPECT_EQ(foundation::json::parse(get("/api/market/master/status").body).value()["startup_stage"],
            "running");
}

TEST_F(KotakMarketRoutesTest, PickersMatchExactlyAndAnswerNotFoundWithoutARegistry) {
  // Asked before the install below: a missing registry is a 404, whereas a registry with no match
  // is a 200 with an empty list.
  for (const char* target :
       {"/api/market/master/underlyings",
        "/api/market/master/expiries?underlying=NIFTY&exchange_segment=nse_fo",
        "/api/market/master/strikes?underlying=NIFTY&expiry=27MAR2025&exchange_segment=nse_fo"}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, R"({"error":"not found","success":false})") << target;
  }

  // Rows 5, 6 and 7 fail on the option type alone ("ce", "CALL" and none), so their names must not
  // appear among the underlyings. Rows 2 and 3 share a strike and an expiry, to test that repeats
  // are merged. Row 9 puts NIFTY in a second segment with an expiry of its own.
  install({option("1", "NIFTY", "27MAR2025", 22000.0), option("2", "NIFTY", "03APR2025", 22000.0),
           option("3", "NIFTY", "03APR2025", 22000.0, "PE"),
           option("4", "NIFTY", "03APR2025", 21950.0),
           option("5", "BANKNIFTY", "27MAR2025", 1.0, "ce"),
           option("6", "FINNIFTY", "27MAR2025", 1.0, "CALL"),
           option("7", "MIDCPNIFTY", "27MAR2025", 1.0, std::nullopt),
           option("8", "SENSEX", "27MAR2025", 80000.0, "PE", "bse_fo"),
           option("9", "NIFTY", "10APR2025", 23000.0, "CE", "bse_fo")});
  EXPECT_EQ(get("/api/market/master/underlyings").body,
            R"({"success":true,"underlyings":["NIFTY","SENSEX"]})");
  // Expiries come in text order and not by date, so 03APR2025 stands before 27MAR2025. Row 9's
  // 10APR2025 is absent from the nse_fo list, as the segment has to match too. Names are compared
  // exactly: neither "nifty" nor "Nifty 50" finds NIFTY.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/market/master/expiries?underlying=NIFTY&exchange_segment=nse_fo",
       R"({"expiries":["03APR2025","27MAR2025"],"success":true})"},
      {"/api/market/master/expiries?underlying=nifty&exchange_segment=nse_fo",
       R"({"expiries":[],"success":true})"},
      {"/api/market/master/expiries?underlying=Nifty%2050&exchange_segment=nse_fo",
       R"({"expiries":[],"success":true})"},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=03APR2025&exchange_segment=nse_fo",
       R"({"strikes":[21950.0,22000.0],"success":true})"},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=03APR2025&exchange_segment=bse_fo",
       R"({"strikes":[],"success":true})"},
  };
  for (auto [target, body] : cases) {
    auto res = get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, body) << target;
  }
}

// Puts the scrip master files on the rig's own fake Kotak. The base class is built before files_,
// so kotak_ exists by the time it is passed on.
class KotakMasterGenerateTest : public KotakMarketRoutesTest {
 protected:
  KotakMasterGenerateTest() : files_(kotak_) {}
  FakeScripMaster files_;
};

TEST_F(KotakMasterGenerateTest, GenerateDownloadsAndInstalls) {
  sign_in("", "");
  // A file has to be both served and listed: the download learns from the list which paths to
  // fetch.
  files_.serve_csv("/p/nse_cm.csv", fixture("scrip_master_nse_cm_head.csv"));
  files_.list_files({"/p/nse_cm.csv"});
  auto res = post("/api/market/master/generate");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"count":19,"instrument_count":19,"message":"Master file generated successfully",)"
            R"("success":true})");
  auto status = foundation::json::parse(get("/api/market/master/status").body).value();
  EXPECT_EQ(status["instrument_count"], 19);
  EXPECT_EQ(status["ready"], true);
  // The time of the rig's clock, which this test does not set, and not the real time.
  EXPECT_EQ(status["last_updated"], "2026-03-05T04:00:00+00:00");
  // The download is also kept on disk, in the data directory under the segment's name.
  EXPECT_TRUE(fs::exists(backend().state->config.data_dir / "master" / "nse_cm"));
}

TEST_F(KotakMasterGenerateTest, AFailedDownloadAnswersItsErrorAndChangesNothing) {
  sign_in("", "");
  // Something has to be installed beforehand, so that a failed download has a registry it could
  // wrongly replace.
  install({cash("1", "nse_cm")});
  const std::string before = get("/api/market/master/status").body;
  files_.serve_file("/p/nse_cm.csv", FakeReply::text("gone", 404));
  files_.list_files({"/p/nse_cm.csv"});
  // Moves the time on, so that even a reinstall of the same rows would show as a new last_updated
  // in the comparison below.
  clock_->advance(10s);
  auto res = post("/api/market/master/generate");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(
      res.body,
      R"({"error":"kotak api error: Kotak API returned 404 Not Found: gone","success":false})");
  // Compares the complete status text, so rows, counts, segments and time must all be as they
  // were.
  EXPECT_EQ(get("/api/market/master/status").body, before);

  // Kotak refusing the session is the Auth error's 401.
  files_.enqueue_list(FakeReply::json(R"({"message":"invalid"})", 401));
  res = post("/api/market/master/generate");
  EXPECT_EQ(res.status, 401);
  // Still the status from before the first failure: two failures in a row leave the registry
  // alone.
  EXPECT_EQ(get("/api/market/master/status").body, before);
}

TEST_F(KotakMasterGenerateTest, ConcurrentGeneratesCauseOneDownload) {
  sign_in("", "");
  files_.serve_file("/p/nse_cm.csv", [] {
    auto r = FakeReply::csv(fixture("scrip_master_nse_cm_head.csv"));
    // The delay keeps the first download running while the second request arrives; without it the
    // first could finish too early for the two to overlap.
    r.delay = 300ms;
    return r;
  }());
  files_.list_files({"/p/nse_cm.csv"});
  auto handler = backend().router;
  auto both = rt_.block_on([&]() -> rt::Task<std::pair<net::Response, net::Response>> {
    auto ex = co_await rt::asio::this_coro::executor;
    // Both requests are spawned before either is joined. Awaiting the first handler directly would
    // run them one after the other.
    auto a = rt::spawn(ex, handler(net::Request("POST", "/api/market/master/generate")));
    auto b = rt::spawn(ex, handler(net::Request("POST", "/api/market/master/generate")));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // A task that did not finish normally becomes a response with status 0, which fails the check
    // for 200 below.
    co_return std::pair{ra ? *ra : net::Response(0), rb ? *rb : net::Response(0)};
  }());
  for (const auto& res : {both.first, both.second}) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(foundation::json::parse(res.body).value()["count"], 19);
  }
  // One list request and one file request for two replies: the second caller shared the result of
  // the first and got the same count of 19.
  EXPECT_EQ(files_.list_calls().size(), 1u);
  EXPECT_EQ(files_.file_calls().size(), 1u);
}

}  // namespace
