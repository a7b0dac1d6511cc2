// The chart, CPR and ATM straddle history routes, sent as HTTP requests into the router of a
// real start: a temporary ticks.db, the fake Kotak's historical candles and an injected clock.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/market/routes/chart.h"
#include "revud-iri-diradad/src/market/routes/cpr.h"
#include "revud-iri-diradad/src/market/routes/straddle.h"
#include "testing/fakes/kotak/fake_kotak_history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace routes = revud_iri_diradad::market::routes;
namespace registry = revud_iri_diradad::market::registry;
namespace storage = revud_iri_diradad::market::storage;
using registry::KotakInstrument;
using testing::fakes::FakeReply;
using testing::fakes::kotak::FakeKotakHistory;
using testing::fakes::kotak::history_reply;
using testing::fakes::kotak::history_row;

// JSON has no infinity, so a row stored with this value shows whether a route still counts the row
// and writes null for the number.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Most setup here goes around the routes: rows are written straight into the storage of the
// started backend, then read back over HTTP. Candles are not stored by these tests; they come from
// the fake on each request, which also records what it was asked.
class ChartRoutesTest : public KotakRoutesTest {
 protected:
  // Hides the base method of the same name, so the base has to be named in the call or this would
  // look for a two-argument overload in this class. Tests that only read stored rows can leave it
  // out.
  void sign_in() { KotakRoutesTest::sign_in("trade-token", "YX1AB"); }
  // Volume and average price are left unset unless given, which is how a row without them is made.
  // The helper must return void because ASSERT_TRUE leaves it with a bare return; a failed write
  // ends the helper, not the test that called it.
  void store_tick(std::string token, std::optional<std::string> name, std::string_view ts,
                  double ltp, std::optional<std::uint64_t> volume = std::nullopt,
                  std::optional<double> avg = std::nullopt) {
    storage::KotakTickRow r;
    r.token = std::move(token);
    r.name = std::move(name);
    r.time = at(ts);
    r.ltp = ltp;
    r.volume = volume;
    r.avg_price = avg;
    // Waits for the write to finish, so a request sent on the next line already finds the row.
    ASSERT_TRUE(rt_.block_on(storage::kotak_store_tick(backend().state->storage, r)));
  }
  // The key is passed apart from the underlying and expiry, and nothing here checks that they
  // agree. One test relies on this to file a sample under a key that differs from its own expiry
  // field.
  void store_sample(std::string key, std::string_view ts, std::int64_t strike, double sum,
                    std::string underlying = "BANKNIFTY", std::string expiry = "27MAR2025") {
    storage::KotakStraddleSample s;
    s.token = std::move(key);
    // The offset of zero stores the time as UTC, whatever offset the text had.
    s.ts = {at(ts), std::chrono::seconds{0}};
    s.underlying = std::move(underlying);
    s.expiry = std::move(expiry);
    s.strike = strike;
    s.ce_token = "1";
    s.pe_token = "2";
    // Each leg gets half, so the two prices add up to the stored sum; an infinite sum gives two
    // infinite legs.
    s.ce_ltp = sum / 2;
    s.pe_ltp = sum / 2;
    s.sum = sum;
    ASSERT_TRUE(rt_.block_on(storage::kotak_store_straddle_sample(backend().state->storage, s)));
  }
  // The body of a 200 JSON reply.
  json ok_body(const net::Response& res) {
    // These checks do not stop the test. After a body that does not parse the caller gets a null
    // value, and looking up a key in it gives null again, so the caller's own comparisons fail
    // instead of crashing.
    EXPECT_EQ(res.status, 200) << res.body;
    auto body = foundation::json::parse(res.body);
    EXPECT_TRUE(body) << res.body;
    return body ? *body : json();
  }

  // Attached to the fake Kotak of the base class, which is built before this member and outlives
  // it. Its call list is how the tests tell a refusal made locally from one made after a request.
  FakeKotakHistory history_{kotak_};
};

// The segment is part of the trading symbol so that one token can be installed in two segments
// without the symbols colliding: token 500 gives SYM500nse_cm and SYM500bse_cm.
KotakInstrument chart_instrument(std::string token, std::string segment) {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = std::move(segment);
  i.trading_symbol = "SYM" + i.instrument_token + i.exchange_segment;
  return i;
}

// --- chart instruments

TEST_F(ChartRoutesTest, ChartInstrumentsAreTheEightIndexRowsOnEveryCallWithoutSignIn) {
  const std::string want =
      R"({"spot_instruments":[)"
      R"({"instrumentId":26000,"optionType":"SPOT","strike":"SPOT","underlying":"NIFTY"},)"
      R"({"instrumentId":26065,"optionType":"SPOT","strike":"SPOT","underlying":"SENSEX"},)"
      R"({"instrumentId":26001,"optionType":"SPOT","strike":"SPOT","underlying":"BANKNIFTY"},)"
      R"({"instrumentId":26118,"optionType":"SPOT","strike":"SPOT","underlying":"BANKEX"},)"
      R"({"instrumentId":26002,"optionType":"SPOT","strike":"SPOT","underlying":"INDIA VIX"},)"
      R"({"instrumentId":26121,"optionType":"SPOT","strike":"SPOT","underlying":"MIDCPNIFTY"},)"
      R"({"instrumentId":26034,"optionType":"SPOT","strike":"SPOT","underlying":"FINNIFTY"},)"
      R"({"instrumentId":26054,"optionType":"SPOT","strike":"SPOT","underlying":"NIFTY NEXT 50"})"
      R"(],"success":true})";
  // The second round shows that the first call leaves nothing behind that changes the answer.
  // Comparing the whole text also fixes the order of the rows.
  for (int i = 0; i < 2; ++i) {
    auto res = get("/api/market/chart/instruments");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, want);
  }
  EXPECT_TRUE(history_.calls().empty());
}

// --- ticks

TEST_F(ChartRoutesTest, TicksOfOneUtcDayUnderTheIndexFeedName) {
  // One millisecond before the day asked for. With the tick at exactly 00:00 on the 10th it marks
  // the window: the first midnight belongs to the day, the next one does not.
  store_tick("26009", "Nifty Bank", "2025-03-08T23:59:59.999Z", 47000.0);
  store_tick("26009", "Nifty Bank", "2025-03-09T04:00:00.250Z", 48000.5, 1200, 47990.25);
  // Has neither a usable price nor an average, yet it counts towards the two rows, with null in
  // both places.
  store_tick("26009", "Nifty Bank", "2025-03-09T20:00:00Z", kInf, std::nullopt, kInf);
  store_tick("26009", "Nifty Bank", "2025-03-10T00:00:00Z", 48100.0);
  // Falls inside the day but belongs to another index, so the filter by name has to drop it.
  store_tick("26000", "Nifty 50", "2025-03-09T05:00:00Z", 22000.0, 10);
  // 26001 is the chart's number for BANKNIFTY, while the rows are stored under token 26009. They
  // are found because the route turns 26001 into the feed name "Nifty Bank", which it also gives
  // back as the token.
  auto res = get("/api/market/chart/ticks/26001?date=2025-03-09");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"count":2,"data":[)"
            R"({"average_traded_price":47990.25,"price":48000.5,"qty":null,)"
            R"("timestamp":"2025-03-09T04:00:00.250+00:00","total_traded_quantity":1200},)"
            R"({"average_traded_price":null,"price":null,"qty":null,)"
            R"("timestamp":"2025-03-09T20:00:00+00:00","total_traded_quantity":null}],)"
            R"("date":"2025-03-09","success":true,"token":"Nifty Bank"})");
  // Any other text is matched as it is against the stored token or name.
  EXPECT_EQ(ok_body(get("/api/market/chart/ticks/26009?date=2025-03-09"))["count"], 2);
  // A token with no rows is an empty success that echoes the text asked for, not an error.
  EXPECT_EQ(get("/api/market/chart/ticks/99999?date=2025-03-09").body,
            R"({"count":0,"data":[],"date":"2025-03-09","success":true,"token":"99999"})");
}

// At 20:30 UTC the two calendars disagree about today, so the default shows which one is used. An
// Indian default would pick 10 March and return the 22100 tick instead of the 22000 one.
TEST_F(ChartRoutesTest, TicksDefaultToTheUtcDateNotTheIndianOne) {
  store_tick("26000", "Nifty 50", "2025-03-09T10:00:00Z", 22000.0);
  store_tick("26000", "Nifty 50", "2025-03-10T01:00:00Z", 22100.0);
  // 02:00 in India on 10 March is still 9 March in UTC.
  clock_->set(at("2025-03-09T20:30:00Z"));
  auto body = ok_body(get("/api/market/chart/ticks/26000"));
  EXPECT_EQ(body["date"], "2025-03-09");
  EXPECT_EQ(body["token"], "Nifty 50");
  ASSERT_EQ(body["count"], 1);
  EXPECT_EQ(body["data"][0]["price"], 22000.0);
}

TEST_F(ChartRoutesTest, DatesThatDoNotReadAreTheStorageError) {
  backend();
  const std::string targets[] = {
      "/api/market/chart/ticks/26000?date=07-03-2025",
      "/api/market/atm-straddle/history?underlying=NIFTY&expiry=27MAR2025&date=07-03-2025",
  };
  // Both routes must give the same text, so the wording has to come out alike for ticks and for
  // straddle history.
  for (const auto& target : targets) {
    auto res = get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.body, R"({"error":"storage error: invalid date '07-03-2025': trailing input",)"
                        R"("success":false})")
        << target;
  }
  auto res = get("/api/market/atm-straddle/history?underlying=NIFTY&expiry=27MAR2025&date=today");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"storage error: invalid date 'today': input contains invalid characters",)"
            R"("success":false})");
  // With a session in place, a missing sign-in cannot be what makes the candle requests below
  // fail.
  sign_in();
  // A parameter that is present but empty is read as a date and fails. Only leaving it out brings
  // in the default day.
  for (const char* target : {"/api/market/chart/ohlc/26000?spot=true&end_date=2025-3-x",
                             "/api/market/chart/ohlc/26000?spot=true&start_date=",
                             "/api/market/chart/ticks/26000?date="}) {
    res = get(target);
    EXPECT_EQ(res.status, 500) << target;
    // Only the start is compared, because the rest of the message depends on the bad text.
    EXPECT_TRUE(res.body.starts_with(R"({"error":"storage error: invalid date ')")) << res.body;
  }
  // The dates are read before anything is sent to Kotak, so a bad one costs no request.
  EXPECT_TRUE(history_.calls().empty());
}

TEST(TickRowTest, WritesNullForWhatATickDoesNotHave) {
  storage::KotakTickPoint p;
  // 19800 seconds is +05:30. The row ignores that offset and writes the instant in UTC, so the
  // text reads 04:00+00:00 and not 09:30+05:30.
  p.ts = {at("2025-03-09T04:00:00Z"), std::chrono::seconds{19800}};
  // NaN stands for a number that cannot be written, while the volume is left unset; both must end
  // up as null.
  p.ltp = std::nan("");
  p.avg_price = std::nan("");
  const auto row = routes::kotak_tick_row(p);
  EXPECT_EQ(row.timestamp, "2025-03-09T04:00:00+00:00");
  EXPECT_EQ(foundation::json::write(routes::kotak_tick_row_json(row)),
            R"({"average_traded_price":null,"price":null,"qty":null,)"
            R"("timestamp":"2025-03-09T04:00:00+00:00","total_traded_quantity":null})");
}

// --- candles

class OhlcRouteTest : public ChartRoutesTest {
 protected:
  // Replaces the default of each test in this group with a signed-in user, a fixed day and two
  // candles. The hour is chosen so that a default end date taken from UTC would be one day short.
  void SetUp() override {
    sign_in();
    // 10 March 2025 in India, 9 March in UTC.
    clock_->set(at("2025-03-09T20:30:00Z"));
    // The later candle comes first and the offsets are spelled in two ways, +05:30 and +0530. A
    // route that kept the order received, or read only one spelling, would fail the test of the
    // success reply.
    history_.set_candles(
        json::array({history_row("2025-03-07T09:16:00+05:30", 2, 3, 1, 2.5, 20),
                     history_row("2025-03-07T09:15:00+0530", 1, 2, 0.5, 1.5, 10)}));
  }
  // The query the fake saw last, as pairs.
  std::vector<std::pair<std::string, std::string>> last_query() {
    auto calls = history_.calls();
    if (calls.empty()) return {};
    return calls.back().pairs;
  }
};

TEST_F(OhlcRouteTest, IntervalsOfTheTableAreAcceptedAndOthersRefused) {
  // Minutes in the query against the code sent to Kotak. A day is 1440 minutes and becomes D, a
  // week is 10080 and becomes W; a null entry leaves the parameter out and must act as 1.
  const std::pair<const char*, const char*> accepted[] = {
      {"1", "1min"},   {"3", "3min"},   {"5", "5min"}, {"10", "10min"}, {"15", "15min"},
      {"30", "30min"}, {"60", "60min"}, {"1440", "D"}, {"10080", "W"},  {nullptr, "1min"}};
  for (auto [minutes, code] : accepted) {
    std::string target = "/api/market/chart/ohlc/NIFTY?spot=true";
    if (minutes) target += std::string("&interval=") + minutes;
    auto body = ok_body(get(target));
    EXPECT_EQ(body["success"], true) << target;
    EXPECT_EQ(body["interval_minutes"], minutes ? std::stoi(minutes) : 1) << target;
    EXPECT_EQ(history_.calls().back().value("interval"), code) << target;
  }
  // Taken before the refused values so that the check after the loop can prove none of them
  // reached Kotak.
  const std::size_t sent = history_.calls().size();
  // 1441 is one more than a valid value: intervals are matched exactly and not rounded to the
  // nearest one.
  for (const char* minutes : {"2", "0", "4", "120", "1441"}) {
    auto res = get(std::string("/api/market/chart/ohlc/NIFTY?spot=true&interval=") + minutes);
    // This refusal comes with status 200, so a client has to read the success field to notice it.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"error":"Unsupported Kotak candle interval","success":false})");
  }
  EXPECT_EQ(history_.calls().size(), sent);
}

TEST_F(OhlcRouteTest, RangesMustBeOrderedAndShorterThanTheIntervalLimit) {
  // A refused case leaves from and to null; the loop moves on before it would read them.
  struct Case {
    const char* query;
    const char* refusal;  // nullptr: accepted
    const char* from;
    const char* to;
  };
  // The days between start and end must be fewer than the limit, which is the same as counting
  // both ends and allowing the limit itself. For interval 5, 8 February to 10 March is 20 + 10 =
  // 30 days apart and is refused; 9 February, at 29, passes for interval 1 under the same limit of
  // 30.
  const Case cases[] = {
      {"interval=1440&start_date=2024-09-12&end_date=2025-03-10", nullptr, "2024-09-12",
       "2025-03-10"},  // 179 days apart
      {"interval=1440&start_date=2024-09-11&end_date=2025-03-10",
       "Choose an ordered date range of up to 180 days"},
      {"interval=10080&start_date=2024-09-11&end_date=2025-03-10",
       "Choose an ordered date range of up to 180 days"},
      {"interval=1&start_date=2025-02-09&end_date=2025-03-10", nullptr, "2025-02-09",
       "2025-03-10"},  // 29 days apart
      {"interval=5&start_date=2025-02-08&end_date=2025-03-10",
       "Choose an ordered date range of up to 30 days"},
      {"interval=15&start_date=2025-01-09&end_date=2025-03-10",
       "Choose an ordered date range of up to 60 days"},
      {"interval=60&start_date=2024-12-10&end_date=2025-03-10",
       "Choose an ordered date range of up to 90 days"},
      {"interval=60&start_date=2025-03-10&end_date=2025-03-10", nullptr, "2025-03-10",
       "2025-03-10"},
      {"start_date=2025-03-11&end_date=2025-03-10",
       "Choose an ordered date range of up to 30 days"},
      // Only the end: the start is five days earlier.
      {"end_date=2025-03-01", nullptr, "2025-02-24", "2025-03-01"},
      // Only a start: the end is the Indian today (10 March), so a later start is unordered.
      {"start_date=2025-03-11", "Choose an ordered date range of up to 30 days"},
      {"start_date=2025-03-10", nullptr, "2025-03-10", "2025-03-10"},
      // Neither: the six Indian days up to today.
      {"", nullptr, "2025-03-05", "2025-03-10"},
  };
  for (const auto& c : cases) {
    // Counted afresh for each case, so a refusal must add no request and an accepted range exactly
    // one.
    const std::size_t before = history_.calls().size();
    auto res = get(std::string("/api/market/chart/ohlc/NIFTY?spot=true&") + c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    if (c.refusal) {
      EXPECT_EQ(res.body, std::string(R"({"error":")") + c.refusal + R"(","success":false})")
          << c.query;
      EXPECT_EQ(history_.calls().size(), before) << c.query;
      continue;
    }
    auto body = ok_body(res);
    // The reply has to name the same range that was sent to Kotak, including dates the route
    // filled in itself.
    EXPECT_EQ(body["start_date"], c.from) << c.query;
    EXPECT_EQ(body["end_date"], c.to) << c.query;
    ASSERT_EQ(history_.calls().size(), before + 1) << c.query;
    EXPECT_EQ(history_.calls().back().value("fromdate"), c.from) << c.query;
    EXPECT_EQ(history_.calls().back().value("todate"), c.to) << c.query;
  }
}

TEST_F(OhlcRouteTest, TheSymbolSentToKotak) {
  // Chosen to cover a registry lookup: 43215 and 888 each have one derivative row, 500 sits in two
  // segments, and 777 is in a segment that yields no symbol.
  install({chart_instrument("43215", "nse_fo"), chart_instrument("500", "nse_cm"),
           chart_instrument("500", "bse_cm"), chart_instrument("777", "mcx_fo"),
           chart_instrument("888", "bse_fo")});
  struct Case {
    const char* target;
    const char* symbol;  // nullptr: refused without a request
  };
  // With spot=true the underlying names the index if it is given, even when empty, and the path is
  // used only without it. Otherwise the path must be a number. An underlying then picks the
  // segment without asking the registry: 99999 passes though it is not installed, and 43215 with
  // SENSEX becomes bse_fo though its row says nse_fo. With no underlying the registry must settle
  // the segment.
  const Case cases[] = {
      {"/api/market/chart/ohlc/26000?spot=true&underlying=banknifty", "nse_cm|Nifty Bank"},
      {"/api/market/chart/ohlc/NIFTY?spot=true&underlying=banknifty", "nse_cm|Nifty Bank"},
      {"/api/market/chart/ohlc/NIFTY?spot=true", "nse_cm|Nifty 50"},
      {"/api/market/chart/ohlc/vix?spot=true", "nse_cm|INDIA VIX"},
      {"/api/market/chart/ohlc/anything?spot=true&underlying=SENSEX", "bse_cm|SENSEX"},
      {"/api/market/chart/ohlc/NIFTY?spot=true&underlying=RELIANCE", nullptr},
      // A chart token is not an index spelling.
      {"/api/market/chart/ohlc/26000?spot=true", nullptr},
      {"/api/market/chart/ohlc/NIFTY?spot=true&underlying=", nullptr},
      {"/api/market/chart/ohlc/NIFTY", nullptr},
      {"/api/market/chart/ohlc/NIFTY?underlying=NIFTY", nullptr},
      {"/api/market/chart/ohlc/43215x?underlying=NIFTY", nullptr},
      {"/api/market/chart/ohlc/43215?underlying=NIFTY", "nse_fo|43215"},
      {"/api/market/chart/ohlc/99999?underlying=nifty", "nse_fo|99999"},
      {"/api/market/chart/ohlc/43215?underlying=SENSEX", "bse_fo|43215"},
      {"/api/market/chart/ohlc/43215?underlying=VIX", nullptr},
      {"/api/market/chart/ohlc/43215", "nse_fo|43215"},
      {"/api/market/chart/ohlc/888", "bse_fo|888"},
      {"/api/market/chart/ohlc/500", nullptr},
      {"/api/market/chart/ohlc/777", nullptr},
      {"/api/market/chart/ohlc/424242", nullptr},
  };
  for (const auto& c : cases) {
    const std::size_t before = history_.calls().size();
    auto res = get(c.target);
    EXPECT_EQ(res.status, 200) << c.target;
    if (!c.symbol) {
      EXPECT_EQ(res.body,
                R"({"error":"No unambiguous Kotak instrument found for historical candles",)"
                R"("success":false})")
          << c.target;
      EXPECT_EQ(history_.calls().size(), before) << c.target;
      continue;
    }
    EXPECT_EQ(ok_body(res)["success"], true) << c.target;
    // Must hold before the next line takes the last call, which would otherwise belong to an
    // earlier case.
    ASSERT_EQ(history_.calls().size(), before + 1) << c.target;
    EXPECT_EQ(history_.calls().back().value("neosymbol"), c.symbol) << c.target;
  }
}

// No instruments are installed here, so the bare token has nothing to be looked up in. That is a
// 404, unlike a token missing from an installed registry, which is answered with 200 and a
// refusal.
TEST_F(OhlcRouteTest, WithoutARegistryABareTokenIsNotFound) {
  auto res = get("/api/market/chart/ohlc/43215");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"not found","success":false})");
  // The paths that need no registry answer without one.
  EXPECT_EQ(get("/api/market/chart/ohlc/43215?underlying=NIFTY").status, 200);
  // One call in all, from the request with an underlying; the 404 was answered without asking
  // Kotak.
  EXPECT_EQ(history_.calls().size(), 1u);
}

TEST_F(OhlcRouteTest, ASuccessAnswersTheFetchedCandlesInTimeOrder) {
  // The index comes from the underlying, but the reply repeats the 26000 of the path as its token.
  // The extra fresh parameter must not disturb the answer.
  auto res = get("/api/market/chart/ohlc/26000?spot=true&underlying=NIFTY&interval=1&fresh=1");
  EXPECT_EQ(res.status, 200);
  // Timestamps are UTC milliseconds: 09:15 in India is 03:45 UTC, 1741319100000, and the next
  // minute is 60000 more. The fake sent these two the other way round.
  EXPECT_EQ(res.body, R"({"count":2,"data":[)"
                      R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"timestamp":1741319100000,)"
                      R"("volume":10.0},)"
                      R"({"close":2.5,"high":3.0,"low":1.0,"open":2.0,"timestamp":1741319160000,)"
                      R"("volume":20.0}],)"
                      R"("end_date":"2025-03-10","interval_minutes":1,"start_date":"2025-03-05",)"
                      R"("success":true,"token":"26000"})");
}

TEST_F(OhlcRouteTest, AFailingFetchAnswersItsErrorReply) {
  // A queued reply is used for the next request in place of the candles from SetUp. The text Kotak
  // sends in its message field does not appear in the answer.
  history_.enqueue(FakeReply::json(R"({"message":"down"})", 500));
  auto res = get("/api/market/chart/ohlc/NIFTY?spot=true");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"kotak api error: Kotak API returned HTTP 500 Internal Server Error",)"
            R"("success":false})");
  // A reply that parses but holds no candle data is a failure, not an empty chart.
  history_.enqueue(FakeReply::json(R"({"status":"ok"})"));
  res = get("/api/market/chart/ohlc/NIFTY?spot=true");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"kotak api error: historical candle request failed","success":false})");
}

// --- CPR

TEST(CprLevelsTest, TheClassicFormulas) {
  // The arguments are high, low and close. With pp = 305 / 3, bc is the mid-point (110 + 90) / 2 =
  // 100 and tc mirrors it about pp: 2 x 101.67 - 100 = 103.33. r1 = 2pp - low and s1 = 2pp - high;
  // r2 and s2 lie the full range of 20 from pp; r3 = 110 + 2(pp - 90) and s3 = 90 - 2(110 - pp).
  const auto l = routes::kotak_cpr_levels(110, 90, 105);
  const double pp = (110.0 + 90.0 + 105.0) / 3;
  EXPECT_EQ(l.pp, pp);
  EXPECT_NEAR(l.pp, 101.6666666667, 1e-9);
  EXPECT_NEAR(l.tc, 103.3333333333, 1e-9);
  EXPECT_EQ(l.bc, 100.0);
  EXPECT_NEAR(l.r1, 113.3333333333, 1e-9);
  EXPECT_NEAR(l.r2, 121.6666666667, 1e-9);
  EXPECT_NEAR(l.r3, 133.3333333333, 1e-9);
  EXPECT_NEAR(l.s1, 93.3333333333, 1e-9);
  EXPECT_NEAR(l.s2, 81.6666666667, 1e-9);
  EXPECT_NEAR(l.s3, 73.3333333333, 1e-9);
  // A close above the mid-point puts the mirror on top, one below puts it underneath.
  const auto above = routes::kotak_cpr_levels(110, 90, 108);
  EXPECT_EQ(above.bc, 100.0);
  EXPECT_GT(above.tc, above.bc);
  const auto below = routes::kotak_cpr_levels(110, 90, 92);
  // Here pp is 97.33 and the mirror 94.67, below the mid-point. The two are swapped so that tc is
  // still the upper edge, and the mid-point of 100 moves from bc to tc.
  EXPECT_EQ(below.tc, 100.0);
  EXPECT_LT(below.bc, below.tc);
  // A close at the mid-point makes the range a line.
  const auto flat = routes::kotak_cpr_levels(110, 90, 100);
  EXPECT_EQ(flat.tc, flat.bc);
}

TEST(CprLevelsTest, NonFiniteLevelsAreNull) {
  // A NaN high spreads to all nine levels, through pp or through the mid-point. The reply keeps
  // its keys and writes null for each.
  const double nan = std::nan("");
  EXPECT_EQ(foundation::json::write(
                routes::kotak_cpr_levels_json(routes::kotak_cpr_levels(nan, 90, 105))),
            R"({"bc":null,"pp":null,"r1":null,"r2":null,"r3":null,"s1":null,"s2":null,)"
            R"("s3":null,"tc":null})");
}

class CprRouteTest : public ChartRoutesTest {
 protected:
  // Only signs in. Which candle counts as the previous session depends on the day, so the tests
  // about that choice set the clock themselves.
  void SetUp() override { sign_in(); }
};

TEST_F(CprRouteTest, LevelsOfThePreviousSessionFromDailyCandles) {
  // Wednesday 12 March 2025 in India.
  clock_->set(at("2025-03-12T05:00:00Z"));
  // The wanted candle is neither the latest nor placed last, so taking the newest row or the final
  // one would give other levels.
  history_.set_candles(json::array({
      history_row("2025-03-11T00:00:00+05:30", 100, 110, 90, 105, 1000),
      // 18:45 UTC on the 11th is already the 12th in India: today's candle, not the last session.
      history_row("2025-03-11T18:45:00+00:00", 500, 600, 400, 550, 1000),
      history_row("2025-03-10T00:00:00+0530", 1, 2, 0.5, 1.5, 10),
  }));
  auto res = get("/api/market/cpr/banknifty");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"cpr":{"bc":100.0,"pp":101.66666666666667,"r1":113.33333333333334,)"
                      R"("r2":121.66666666666667,"r3":133.33333333333334,"s1":93.33333333333334,)"
                      R"("s2":81.66666666666667,"s3":73.33333333333334,"tc":103.33333333333334},)"
                      R"("success":true})");
  auto calls = history_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The request covers the 14 calendar days before today: 12 March less 14 is 26 February, and it
  // ends on the 11th. That leaves room for weekends and holidays before the last session.
  const std::vector<std::pair<std::string, std::string>> want = {{"neosymbol", "nse_cm|Nifty Bank"},
                                                                 {"fromdate", "2025-02-26"},
                                                                 {"todate", "2025-03-11"},
                                                                 {"interval", "D"}};
  EXPECT_EQ(calls[0].pairs, want);
}

TEST_F(CprRouteTest, OnAMondayTheFridayCandleIsChosen) {
  // Monday 10 March 2025, 09:30 in India.
  clock_->set(at("2025-03-10T04:00:00Z"));
  history_.set_candles(json::array({
      history_row("2025-03-06T00:00:00+05:30", 1, 2, 0.5, 1.5, 10),
      history_row("2025-03-07T00:00:00+05:30", 100, 110, 90, 105, 1000),
  }));
  auto body = ok_body(get("/api/market/cpr/NIFTY"));
  EXPECT_EQ(body["cpr"]["bc"], 100.0);
  EXPECT_EQ(body["cpr"]["pp"], (110.0 + 90.0 + 105.0) / 3);
  EXPECT_EQ(history_.calls().back().value("fromdate"), "2025-02-24");
  // The range ends on Sunday the 9th, a day without a session. The range is plain calendar
  // arithmetic; finding Friday is left to the choice among the candles returned.
  EXPECT_EQ(history_.calls().back().value("todate"), "2025-03-09");
}

TEST_F(CprRouteTest, NoPriorSessionIsAnOrdinaryReply) {
  clock_->set(at("2025-03-10T04:00:00Z"));
  // Two ways to have nothing: no rows at all, or only a row dated today. The second matters
  // because the reply is filtered by date again even though the request already ended yesterday.
  const json replies[] = {
      json::array(),
      // Only today's candle (Indian date 10 March).
      json::array({history_row("2025-03-10T00:00:00+05:30", 1, 2, 0.5, 1.5, 10)}),
  };
  for (const auto& rows : replies) {
    history_.set_candles(rows);
    auto res = get("/api/market/cpr/NIFTY");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              R"({"cpr":null,"message":"No prior session candle available","success":true})");
  }
}

TEST_F(CprRouteTest, IndexSpellingsAndRefusals) {
  clock_->set(at("2025-03-10T04:00:00Z"));
  // Case does not matter, short names and the full feed name both work, and the escaped space in
  // the path is decoded before the name is matched.
  const std::pair<const char*, const char*> accepted[] = {
      {"vix", "nse_cm|INDIA VIX"},
      {"NIFTY", "nse_cm|Nifty 50"},
      {"Nifty%2050", "nse_cm|Nifty 50"},
      {"SENSEX", "bse_cm|SENSEX"},
      {"finnifty", "nse_cm|Nifty Fin Service"},
  };
  for (auto [index, symbol] : accepted) {
    EXPECT_EQ(ok_body(get(std::string("/api/market/cpr/") + index))["success"], true) << index;
    EXPECT_EQ(history_.calls().back().value("neosymbol"), symbol) << index;
  }
  const std::size_t sent = history_.calls().size();
  // Names must match as a whole, so a known name with an extra letter fails, and a chart number is
  // not a name. Unlike the candle route, this one answers an unknown index with status 400.
  for (const char* index : {"RELIANCE", "26000", "NIFTY50X"}) {
    auto res = get(std::string("/api/market/cpr/") + index);
    EXPECT_EQ(res.status, 400) << index;
    EXPECT_EQ(res.body, R"({"error":"Unsupported CPR index","success":false})") << index;
  }
  EXPECT_EQ(history_.calls().size(), sent);
}

TEST_F(CprRouteTest, PricesBeyondTheDoubleRangeGiveNullLevels) {
  clock_->set(at("2025-03-10T04:00:00Z"));
  // Each price is finite by itself, but a double ends near 1.8e308, so adding two of them already
  // overflows to infinity. The session was found, so this is still a success, with null for the
  // levels.
  history_.set_candles(json::array(
      {history_row("2025-03-07T00:00:00+05:30", 1.7e308, 1.7e308, 1.7e308, 1.7e308, 1)}));
  auto res = get("/api/market/cpr/NIFTY");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"cpr":{"bc":null,"pp":null,"r1":null,"r2":null,"r3":null,"s1":null,"s2":null,)"
            R"("s3":null,"tc":null},"success":true})");
}

TEST_F(CprRouteTest, AFailingFetchAnswersItsErrorReply) {
  // Kotak's 429 is passed on as the status, with a fixed text in place of its message.
  history_.enqueue(FakeReply::json(R"({"message":"slow down"})", 429));
  auto res = get("/api/market/cpr/NIFTY");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body,
            R"({"error":"Kotak API rate limit reached. Wait before retrying.","success":false})");
}

TEST(CprPreviousSessionTest, TheLatestCandleBeforeTodayWinsAndTheLaterOfATie) {
  using Candle = revud_iri_diradad::market::feed::protocol::KotakCandle;
  const foundation::time::Date today{2025, 3, 12};
  // 2025-03-11T18:29:59.999Z is still the 11th in India; 18:30:00 is the 12th.
  const std::vector<Candle> candles = {{1741717799999, 1, 1, 1, 1, 1},
                                       {1741717800000, 2, 2, 2, 2, 2},
                                       {1741717799999, 3, 3, 3, 3, 3},
                                       {std::numeric_limits<std::int64_t>::min(), 4, 4, 4, 4, 4},
                                       {std::numeric_limits<std::int64_t>::max(), 5, 5, 5, 5, 5}};
  const auto chosen = routes::kotak_previous_session_candle(candles, today);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->open, 3);
  // The only candle left is the one at 18:30 UTC, which is already today in India, so nothing is
  // chosen.
  EXPECT_FALSE(routes::kotak_previous_session_candle(std::span(candles).subspan(1, 1), today));
}

// --- ATM straddle history

TEST(StraddleKeyTest, UpperCasesAsciiLettersOnly) {
  // The two bytes of the accented letter must pass through unchanged, since changing one would
  // break the UTF-8 text. The expiry is not parsed, so two spellings of one day give two keys, and
  // empty parts still keep the bar.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"nifty", "26dec2024", "NIFTY|26DEC2024"},
      {"BankNifty", "27Mar2025", "BANKNIFTY|27MAR2025"},
      {"banknifty", "2025-03-27", "BANKNIFTY|2025-03-27"},
      {"nifty next 50", "x\xc3\xa9y", "NIFTY NEXT 50|X\xc3\xa9Y"},
      {"", "", "|"},
  };
  for (auto [underlying, expiry, key] : cases) {
    EXPECT_EQ(routes::kotak_straddle_key(underlying, expiry), key);
  }
}

TEST(StraddleKeyTest, DayWindowIsMidnightToMidnightInIndia) {
  // India is 5:30 ahead of UTC, so its midnight falls at 18:30 UTC on the day before. The second
  // value is the next midnight, where the window stops.
  auto w = routes::kotak_straddle_day_window({2025, 3, 10});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, "2025-03-09T18:30:00+00:00");
  EXPECT_EQ(w->second, "2025-03-10T18:30:00+00:00");
  w = routes::kotak_straddle_day_window({2025, 3, 1});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, "2025-02-28T18:30:00+00:00");
  // The window of the last day ends at 18:30 UTC on that same day, so it still fits in year 9999
  // although the next Indian date would not.
  EXPECT_TRUE(routes::kotak_straddle_day_window({9999, 12, 31}));
  // The start would fall in the year before 0, which cannot be given as a boundary, so an error
  // comes back in place of a wrong window.
  w = routes::kotak_straddle_day_window({0, 1, 1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(),
            revud_iri_diradad::KotakError::storage("invalid date boundary for 0000-01-01"));
}

TEST_F(ChartRoutesTest, StraddleHistoryReadsOneIndianDayUnderItsKey) {
  const std::string key = routes::kotak_straddle_key("banknifty", "27Mar2025");
  ASSERT_EQ(key, "BANKNIFTY|27MAR2025");
  // The values 1.0, 2.0 and 3.0 mark samples that must not appear: one second before the day,
  // exactly at its end, and under another key. The sample at 18:30:00 on the 9th is the first
  // instant of the day and must appear.
  store_sample(key, "2025-03-09T18:29:59Z", 48000, 1.0);
  store_sample(key, "2025-03-09T18:30:00Z", 48000, 610.5);
  store_sample(key, "2025-03-10T03:45:00Z", 48100, 620.25);
  store_sample(key, "2025-03-10T03:45:00.250Z", 48100, kInf);
  store_sample(key, "2025-03-10T18:30:00Z", 48200, 2.0);
  // Its expiry field still reads 27MAR2025, like the others. Only the key sets it apart, so the
  // lookup has to go by the key and not by the fields.
  store_sample("BANKNIFTY|2025-03-27", "2025-03-10T04:00:00Z", 48100, 3.0);
  auto res =
      get("/api/market/atm-straddle/history?underlying=banknifty&expiry=27Mar2025&date=2025-03-10");
  EXPECT_EQ(res.status, 200);
  // Times keep the store's +00:00 layout, never Z.
  EXPECT_EQ(res.body,
            R"({"points":[)"
            R"({"expiry":"27MAR2025","strike":48000,"time":"2025-03-09T18:30:00+00:00",)"
            R"("underlying":"BANKNIFTY","value":610.5},)"
            R"({"expiry":"27MAR2025","strike":48100,"time":"2025-03-10T03:45:00+00:00",)"
            R"("underlying":"BANKNIFTY","value":620.25},)"
            R"({"expiry":"27MAR2025","strike":48100,"time":"2025-03-10T03:45:00.250+00:00",)"
            R"("underlying":"BANKNIFTY","value":null}],"success":true})");
  // The expiry is not parsed: another spelling of the same day names other samples.
  auto other = ok_body(get(
      "/api/market/atm-straddle/history?underlying=banknifty&expiry=2025-03-27&date=2025-03-10"));
  ASSERT_EQ(other["points"].size(), 1u);
  EXPECT_EQ(other["points"][0]["value"], 3.0);
  // A key with no samples is a success with an empty list.
  EXPECT_EQ(
      get("/api/market/atm-straddle/history?underlying=nifty&expiry=27Mar2025&date=2025-03-10")
          .body,
      R"({"points":[],"success":true})");
}

TEST_F(ChartRoutesTest, StraddleHistoryDefaultsToTheIndianDayJustBegun) {
  const std::string key = routes::kotak_straddle_key("NIFTY", "13MAR2025");
  // This is 14:30 in India on 10 March and the next sample 00:05 on the 11th, yet both share one
  // UTC date. A default taken from UTC, as the ticks route uses, would not leave only the later
  // sample.
  store_sample(key, "2025-03-10T09:00:00Z", 22000, 300.0, "NIFTY", "13MAR2025");
  store_sample(key, "2025-03-10T18:35:00Z", 22000, 310.0, "NIFTY", "13MAR2025");
  // 00:10 in India on 11 March.
  clock_->set(at("2025-03-10T18:40:00Z"));
  auto body = ok_body(get("/api/market/atm-straddle/history?underlying=NIFTY&expiry=13MAR2025"));
  ASSERT_EQ(body["points"].size(), 1u);
  EXPECT_EQ(body["points"][0]["time"], "2025-03-10T18:35:00+00:00");
}

TEST(StraddleRowTest, WritesTheStoredInstantInTheStoreLayout) {
  storage::KotakStraddleSample s;
  // 09:15 in India is written as 03:45 with +00:00: the stored offset of 19800 seconds does not
  // show in the text, and the 250 milliseconds are kept.
  s.ts = {at("2025-03-10T09:15:00.250+05:30"), std::chrono::seconds{19800}};
  s.underlying = "NIFTY";
  s.expiry = "13MAR2025";
  s.strike = 22000;
  s.sum = std::nan("");
  EXPECT_EQ(foundation::json::write(routes::kotak_straddle_row_json(routes::kotak_straddle_row(s))),
            R"({"expiry":"13MAR2025","strike":22000,"time":"2025-03-10T03:45:00.250+00:00",)"
            R"("underlying":"NIFTY","value":null})");
}

}  // namespace
