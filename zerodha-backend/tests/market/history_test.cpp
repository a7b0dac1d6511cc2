// Historical candles: the candle reader, the cache, and the OHLC route against the fake Kite.
#include "zerodha-backend/src/market/history.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/tests/market/charts_rig.h"

#include <gtest/gtest.h>

namespace zerodha_backend::market {
namespace {

using charts_testing::ms;
using charts_testing::RouteRig;
using kite_testing::KiteFault;
namespace net = foundation::net;

// The paths in pages() and in the call counts below spell 256265 out, so a change of this token
// must be made there too or those checks would look at the wrong path.
constexpr std::uint32_t kNifty = 256265;
// One text covers each kind of malformed candle; the refusal does not say which element was wrong.
constexpr std::string_view kBad = "Invalid historical candle shape or value";

// parse throws on broken JSON, so a typo in a literal below fails the test instead of passing as a
// refused candle.
nlohmann::json j(std::string_view text) {
  return nlohmann::json::parse(text);
}

TEST(KiteCandle, ReadsKiteAndRfc3339TimesAndRefusesBadShapes) {
  // The offset here has no colon, while the seven-element row below has one. Both mean 09:15 minus
  // 5:30, which is 03:45 UTC.
  auto six = parse_kite_candle(j(R"(["2024-01-01T09:15:00+0530",100,105,99,104,1000])"));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->timestamp, ms("2024-01-01T03:45:00Z"));
  // Six elements leave the open interest unset. That differs from a seventh element that is null,
  // which is refused below.
  EXPECT_EQ(six->oi, std::nullopt);
  EXPECT_EQ(six->volume, 1000.0);
  auto seven = parse_kite_candle(j(R"(["2024-01-01T09:15:00+05:30",100,105,99,104,1000,5000])"));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->timestamp, ms("2024-01-01T03:45:00Z"));
  EXPECT_EQ(seven->oi, 5000.0);
  // Comparing the dumped text fixes the key order as well as the values: timestamp comes first,
  // which an object with alphabetically sorted keys would not give. The time is in milliseconds,
  // and whole prices print as 100.0.
  EXPECT_EQ(
      candle_json(*seven).dump(),
      R"({"timestamp":1704080700000,"open":100.0,"high":105.0,"low":99.0,"close":104.0,"volume":1000.0,"oi":5000.0})");

  // Each array departs from the valid row in one respect, so a row that gets through points to the
  // check that is missing. The first has low 101 against open 100, the second high 103 against
  // close 104.
  for (std::string_view bad :
       {R"(["2024-01-01T09:15:00+0530",100,105,101,104,1000])",      // low above open
        R"(["2024-01-01T09:15:00+0530",100,103,99,104,1000])",       // high below close
        R"(["2024-01-01T09:15:00+0530",100,105,99,104,-1])",         // negative volume
        R"(["2024-01-01T09:15:00+0530",100,105,99,104])",            // five elements
        R"(["2024-01-01T09:15:00+0530",100,105,99,104,1,2,3])",      // eight
        R"(["2024-01-01 09:15",100,105,99,104,1000])",               // bad time
        R"([1704080700,100,105,99,104,1000])",                       // time not text
        R"(["2024-01-01T09:15:00+0530","100",105,99,104,1000])",     // price as text
        R"(["2024-01-01T09:15:00+0530",100,105,99,104,1000,null])",  // oi null
        R"({"t":1})"}) {
    auto r = parse_kite_candle(j(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), ApiError::input(std::string(kBad))) << bad;
  }
}

TEST(KiteInterval, Names) {
  // The one-minute and one-day names carry no number: 1 gives "minute", not "1minute", and 1440
  // gives "day".
  const std::pair<std::uint32_t, std::string_view> names[] = {
      {1, "minute"},    {3, "3minute"},   {5, "5minute"},   {10, "10minute"},
      {15, "15minute"}, {30, "30minute"}, {60, "60minute"}, {1440, "day"}};
  for (auto [m, n] : names) EXPECT_EQ(kite_interval_name(m), n);
  // Values between or beside the listed ones are refused, not rounded: 1439 does not become "day",
  // and 120 fails although it is a whole number of hours.
  for (std::uint32_t m : {0u, 2u, 120u, 1439u}) {
    EXPECT_EQ(kite_interval_name(m).error(), ApiError::input("Unsupported Kite candle interval"));
  }
}

TEST(HistoryCacheTest, EvictsTheEarliestInsertedAndExpiresAfterSixtySeconds) {
  HistoryCache cache;
  // The cache is handed the time on each call, so the test needs no clock and can place entries at
  // exact ages.
  const kite::TimePoint t0{};
  // Keys inserted in descending order: eviction follows insertion, not key order.
  for (int i = 0; i < 127; ++i) cache.insert("k" + std::to_string(1000 - i), {}, t0);
  cache.insert("k0", {}, t0);  // the 128th fits
  EXPECT_EQ(cache.size(), 128u);
  // The entries share the time t0, so age cannot decide which one goes. By key order k0 would come
  // first, and the check that it is still there rules that out.
  cache.insert("k1", {}, t0);  // makes room by dropping the first inserted
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_FALSE(cache.contains("k1000"));
  EXPECT_TRUE(cache.contains("k999"));
  EXPECT_TRUE(cache.contains("k0"));

  HistoryCache big;
  big.insert("a", std::vector<Candle>(150'000), t0);
  big.insert("b", std::vector<Candle>(40'000), t0 + std::chrono::seconds(1));
  // The first two total 190,000 candles and fit together. The third passes the candle limit, and
  // dropping a alone leaves 40,000 + 20,000 = 60,000.
  big.insert("c", std::vector<Candle>(20'000), t0 + std::chrono::seconds(2));  // 210,000: a goes
  EXPECT_FALSE(big.contains("a"));
  EXPECT_EQ(big.candle_count(), 60'000u);
  // Replacing a key does not count its old candles against the new ones.
  big.insert("b", std::vector<Candle>(180'000), t0 + std::chrono::seconds(3));
  // If b's old 40,000 candles still counted, the total would be 240,000 and something would have
  // to go.
  EXPECT_TRUE(big.contains("b"));
  EXPECT_TRUE(big.contains("c"));  // 180,000 + 20,000 = 200,000 fits
  // An entry of exactly 60 s is already expired. Replacing b also restarted its age: from its
  // first insertion at 1 s it would be 61 s old and gone.
  big.expire(t0 + std::chrono::seconds(62));
  EXPECT_TRUE(big.contains("b"));   // inserted at 3 s: 59 s old
  EXPECT_FALSE(big.contains("c"));  // inserted at 2 s: 60 s old
}

// Daily and minute candles for NIFTY.
std::string candle(std::string_view time, double close) {
  // Open, high and low are fixed at 100, 200 and 50, so a close from 50 to 200 makes a valid
  // candle. The bad-page test passes 250 to break the high on purpose.
  return R"([")" + std::string(time) + R"(",100,200,50,)" + std::to_string(close) + ",1000]";
}

// GoogleTest builds a new fixture for each test, so the cache, the clock and the recorded requests
// start afresh and the call counts can be exact.
class OhlcRoute : public ::testing::Test {
 protected:
  net::Response ohlc(std::string query) {
    return rig.get("/api/market/chart/ohlc/" + std::to_string(kNifty) + "?" + query);
  }
  // Covers the day interval only; tests on minute candles count requests under their own path.
  std::vector<net::Request> pages() {
    return rig.fake().requests_to("GET", "/instruments/historical/256265/day");
  }
  RouteRig rig;
};

TEST_F(OhlcRoute, FetchesThirtyDayPagesAndAnswersInTimeOrder) {
  // The series is out of time order and ends with a candle one day past the requested range, so
  // both the sorting and the end date are put to the test.
  rig.fake().set_candle_series(kNifty, "day",
                               "[" + candle("2024-03-15T00:00:00+0530", 150) + "," +
                                   candle("2024-01-01T00:00:00+0530", 101) + "," +
                                   candle("2024-01-31T00:00:00+0530", 131) + "," +
                                   candle("2024-03-16T00:00:00+0530", 160) + "]");
  // The range holds 31 + 29 + 15 = 75 days with both ends included, which makes pages of 30, 30
  // and 15 days.
  auto r = ohlc("start_date=2024-01-01&end_date=2024-03-15&interval=1440");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = pages();
  ASSERT_EQ(sent.size(), 3u);
  // Each page ends at 23:59:59 and the next begins at midnight of the following day, so no day is
  // asked for twice or left out. The second page crosses 29 February.
  EXPECT_EQ(sent[0].query(),
            "from=2024-01-01+00%3A00%3A00&to=2024-01-30+23%3A59%3A59&continuous=0&oi=1");
  EXPECT_EQ(sent[1].query(),
            "from=2024-01-31+00%3A00%3A00&to=2024-02-29+23%3A59%3A59&continuous=0&oi=1");
  EXPECT_EQ(sent[2].query(),
            "from=2024-03-01+00%3A00%3A00&to=2024-03-15+23%3A59%3A59&continuous=0&oi=1");
  auto b = RouteRig::body(r);
  EXPECT_EQ(b["success"], true);
  ASSERT_EQ(b["data"].size(), 3u);
  // Midnight of 1 January in India is 18:30 UTC on the day before; the dates in the query are
  // Indian days.
  EXPECT_EQ(b["data"][0]["timestamp"], ms("2023-12-31T18:30:00Z"));
  EXPECT_EQ(b["data"][1]["close"], 131.0);
  EXPECT_EQ(b["data"][2]["close"], 150.0);
  EXPECT_TRUE(b["data"][2]["oi"].is_null());
  EXPECT_EQ(r.body.substr(0, 22), R"({"data":[{"timestamp":)");
}

TEST_F(OhlcRoute, CachesForSixtySecondsAndFreshBypassesIt) {
  rig.fake().set_candle_series(kNifty, "minute",
                               "[" + candle("2024-01-01T09:15:00+0530", 101) + "]");
  // No interval is given, and the request goes to the minute path: that is the default.
  const std::string q = "start_date=2024-01-01&end_date=2024-01-01";
  // The count runs from the start of the test, so a cached answer shows as an unchanged number.
  const auto calls = [&] {
    return rig.fake().requests_to("GET", "/instruments/historical/256265/minute").size();
  };
  ASSERT_EQ(ohlc(q).status, 200);
  ASSERT_EQ(ohlc(q).status, 200);
  EXPECT_EQ(calls(), 1u);
  ASSERT_EQ(ohlc(q + "&fresh=true").status, 200);
  EXPECT_EQ(calls(), 2u);
  rig.monotonic->advance(std::chrono::seconds(59));
  ASSERT_EQ(ohlc(q).status, 200);
  EXPECT_EQ(calls(), 2u);  // the fresh answer replaced the entry at 0 s
  rig.monotonic->advance(std::chrono::seconds(1));
  ASSERT_EQ(ohlc(q).status, 200);
  EXPECT_EQ(calls(), 3u);
  // A new login changes every key.
  rig.master.kite.log_in();
  // The entry stored by the previous request is 0 s old, so only the login can explain another
  // fetch.
  ASSERT_EQ(ohlc(q).status, 200);
  EXPECT_EQ(calls(), 4u);
}

TEST_F(OhlcRoute, RefusalsBeforeAnyKiteCall) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string err = R"({"error":")";
  const std::string tail = R"(","error_type":null,"success":false})";
  // The limit is on the difference between the two dates. 2024 is a leap year, so 2025-01-02 lies
  // 367 days after the start and is refused, while 2025-01-01 lies 366 days after it and passes
  // below. The missing field is answered in plain text, without the JSON envelope.
  const Case cases[] = {
      {"start_date=2024-01-02&end_date=2024-01-01", 400,
       err + "History range must be ordered and at most 366 days" + tail},
      {"start_date=2024-01-01&end_date=2025-01-02", 400,
       err + "History range must be ordered and at most 366 days" + tail},
      {"start_date=2024-1-32&end_date=2024-02-01", 400, err + "Expected YYYY-MM-DD date" + tail},
      {"start_date=2024-01-01&end_date=2024-01-02&interval=2", 400,
       err + "Unsupported Kite candle interval" + tail},
      {"start_date=2024-01-01", 400,
       "Failed to deserialize query string: missing field `end_date`"},
  };
  for (const auto& c : cases) {
    auto r = ohlc(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto absent = rig.get("/api/market/chart/ohlc/999?start_date=2024-01-01&end_date=2024-01-01");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body, err + "Chart instrument absent from master" + tail);
  auto word = rig.get("/api/market/chart/ohlc/abc?start_date=2024-01-01&end_date=2024-01-01");
  EXPECT_EQ(word.status, 400);
  // Refusals must come before the request to Kite; both the default minute path and the day path
  // are checked.
  EXPECT_TRUE(rig.fake().requests_to("GET", "/instruments/historical/256265/minute").empty());
  EXPECT_TRUE(pages().empty());

  // 366 days is accepted (13 pages).
  rig.fake().set_candle_series(kNifty, "day", "[]");
  // With both ends included this is 367 days: twelve pages of 30 make 360, and a thirteenth takes
  // the last 7.
  auto year = ohlc("start_date=2024-01-01&end_date=2025-01-01&interval=1440");
  EXPECT_EQ(year.status, 200) << year.body;
  EXPECT_EQ(pages().size(), 13u);

  rig.master.kite.store->clear_kite_session();
  // The dates are also in the wrong order, so the 401 shows that the login is checked before the
  // range.
  auto logged_out = ohlc("start_date=2024-01-02&end_date=2024-01-01");
  EXPECT_EQ(logged_out.status, 401);
  EXPECT_EQ(logged_out.body, err + "Kite login required" + tail);
}

TEST_F(OhlcRoute, KeepsOnlyThePageDaysOneCandlePerTimeAndRefusesBadPages) {
  // An answer that ignores the window, with a repeated time (the later one wins).
  rig.fake().set_candles(kNifty, "minute",
                         R"({"candles":[)" + candle("2023-12-31T15:29:00+0530", 51) + "," +
                             candle("2024-01-01T09:15:00+0530", 101) + "," +
                             candle("2024-01-01T09:15:00+0530", 102) + "," +
                             candle("2024-01-02T09:15:00+0530", 53) + "]}");
  auto r = ohlc("start_date=2024-01-01&end_date=2024-01-01");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = RouteRig::body(r);
  // The candles of 31 December and 2 January fall outside the one-day window, and the two at 09:15
  // merge into one.
  ASSERT_EQ(b["data"].size(), 1u);
  EXPECT_EQ(b["data"][0]["close"], 102.0);

  const std::string err = R"({"error":")";
  const std::string tail = R"(","error_type":null,"success":false})";
  const std::pair<std::string, std::string> bad_pages[] = {
      {R"({"candle":[]})", "Invalid historical candle response"},
      {R"([])", "Invalid historical candle response"},
      {R"({"candles":[)" + candle("2024-01-01T09:15:00+0530", 250) + "]}",
       "Invalid historical candle shape or value"},
  };
  for (const auto& [page, text] : bad_pages) {
    rig.fake().set_candles(kNifty, "3minute", page);
    // fresh=true makes each round ask the fake again, whatever an earlier round may have left in
    // the cache.
    auto refused = ohlc("start_date=2024-01-01&end_date=2024-01-01&interval=3&fresh=true");
    EXPECT_EQ(refused.status, 400) << page;
    EXPECT_EQ(refused.body, err + text + tail) << page;
  }
  // These candles are valid and share one time, so merging would leave a single one. The refusal
  // shows that the limit counts records as received, before merging.
  std::string many = R"({"candles":[)";
  for (int i = 0; i < 50'001; ++i) {
    if (i) many += ",";
    many += R"(["2024-01-01T09:15:00+0530",1,1,1,1,1])";
  }
  rig.fake().set_candles(kNifty, "5minute", many + "]}");
  auto over = ohlc("start_date=2024-01-01&end_date=2024-01-01&interval=5");
  EXPECT_EQ(over.body, err + "Historical candle page exceeds 50000 records" + tail);
}

TEST_F(OhlcRoute, KiteErrorsPassThroughAndCacheNothing) {
  rig.fake().set_candle_series(kNifty, "minute", "[]");
  // The fault applies to one request; the series set above then serves the next one, so the second
  // call can succeed.
  rig.fake().fail_next("GET", "/instruments/historical/256265/minute",
                       KiteFault::envelope(400, "InputException", "interval exceeds max limit"));
  auto r = ohlc("start_date=2024-01-01&end_date=2024-01-01");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"error":"interval exceeds max limit","error_type":"InputException","success":false})");
  EXPECT_EQ(ohlc("start_date=2024-01-01&end_date=2024-01-01").status, 200);
  // One failed request and one good one. A cached error would leave 1, and an automatic retry
  // would raise the count.
  EXPECT_EQ(rig.fake().requests_to("GET", "/instruments/historical/256265/minute").size(), 2u);
}

// A logout while a page is on its way: the answer is refused and nothing is cached.
TEST_F(OhlcRoute, ALogoutDuringThePageRefusesTheAnswer) {
  namespace rt = foundation::runtime;
  rig.fake().set_candle_series(kNifty, "minute",
                               "[" + candle("2024-01-01T09:15:00+0530", 101) + "]");
  // The slow body holds the answer open long enough for the logout to fall between the request and
  // its end.
  rig.fake().fail_next("GET", "/instruments/historical/256265/minute",
                       KiteFault::slow_body(std::chrono::milliseconds(30), 16));
  // The handler runs as a spawned task, so the test thread stays free to log out while the page is
  // being read.
  auto h = lib::build_zerodha_router(rig.state()).handler();
  auto call = rt::spawn(
      rig.master.kite.runtime.executor(),
      h(zerodha_backend::testing::local_request(
          "GET", "/api/market/chart/ohlc/256265?start_date=2024-01-01&end_date=2024-01-01")));
  // Waiting for the request to arrive proves the login check at the start has passed; an earlier
  // logout would test the plain logged-out refusal instead.
  ASSERT_TRUE(kite_testing::eventually([&] {
    return rig.fake().requests_to("GET", "/instruments/historical/256265/minute").size() == 1;
  }));
  rig.master.kite.store->clear_kite_session();
  auto done = rig.master.kite.run(call.join());
  ASSERT_TRUE(done.has_value());
  // Kite's own answer is good, so the 401 can only come from looking at the session again after
  // the page.
  EXPECT_EQ(done->status, 401);
  EXPECT_EQ(done->body, R"({"error":"Kite login required","error_type":null,"success":false})");
  EXPECT_EQ(rig.state().history->cache.size(), 0u);
}

}  // namespace
}  // namespace zerodha_backend::market
