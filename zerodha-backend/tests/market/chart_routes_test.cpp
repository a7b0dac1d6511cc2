// The chart history, CPR and quotes routes through the back end's router, against the fake Kite.
#include "zerodha-backend/src/market/chart_routes.h"

#include "zerodha-backend/tests/market/charts_rig.h"

#include <gtest/gtest.h>

#include <thread>

namespace zerodha_backend::market {
namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using charts_testing::at;
using charts_testing::atm_record;
using charts_testing::ms;
using charts_testing::RouteRig;
using kite_testing::eventually;
using kite_testing::KiteFault;

// Sends requests through the router and compares the status and the exact body text, so key order
// and number format are part of what is checked. A test first prepares the chart store, the
// master, the clock or the fake's replies, then makes the request, and in some cases reads back
// what the fake received. Clearing the Kite session comes late in a test, because later requests
// on that rig are refused with 401. The two logout tests run the handler as a task instead, so
// that the session can end while Kite's reply is still arriving.
const std::string kErr = R"({"error":")";
// Goes after kErr and a message to form the whole body of a refusal that carries no Kite error
// type.
const std::string kTail = R"(","error_type":null,"success":false})";
const std::string kLoginRequired =
    R"({"error":"Kite login required","error_type":null,"success":false})";
const std::string kGapText =
    "Live chart recording encountered a gap. Restart the terminal before collecting a fresh chart "
    "session.";

// --- recorded history

TEST(ChartHistoryRoutes, TicksAreReadUnderTheMastersKey) {
  RouteRig rig;
  const std::int64_t t = ms("2026-12-16T04:00:00Z");
  // The later tick is written first, and a third record has the same token under another symbol.
  // The reply must therefore sort by time and match the full key, not just the token.
  auto written = write_chart_batch(
      rig.store, {ChartRecord{"256265:NSE:NIFTY 50", {{"price", 24000.5}}, kChartKindTick, t + 1},
                  ChartRecord{"256265:NSE:NIFTY 50", {{"price", 24000.0}}, kChartKindTick, t},
                  ChartRecord{"256265:NSE:NIFTY", {{"price", 1.0}}, kChartKindTick, t}});
  ASSERT_TRUE(written) << error::api_error_debug(written.error());
  auto r = rig.get("/api/market/chart/ticks/256265?date=2026-12-16");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":[{"price":24000.0},{"price":24000.5}],"success":true})");
  EXPECT_EQ(rig.get("/api/market/chart/ticks/256265?date=2026-12-15").body,
            R"({"data":[],"success":true})");

  auto absent = rig.get("/api/market/chart/ticks/999?date=2026-12-16");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body, kErr + "Chart instrument absent from master" + kTail);
  // An empty date reaches the route's own check and gets the JSON refusal. A missing one, below,
  // fails while the query is parsed and gets plain text.
  auto bad_day = rig.get("/api/market/chart/ticks/256265?date=");
  EXPECT_EQ(bad_day.status, 400);
  EXPECT_EQ(bad_day.body, kErr + "Expected YYYY-MM-DD date" + kTail);
  auto no_date = rig.get("/api/market/chart/ticks/256265");
  EXPECT_EQ(no_date.status, 400);
  EXPECT_EQ(no_date.body, "Failed to deserialize query string: missing field `date`");
}

TEST(ChartHistoryRoutes, StraddlePointsOfTodayInIndianTime) {
  RouteRig rig;
  // 00:10 IST on 2026-12-17 is still 2026-12-16 in UTC.
  rig.master.clock->set(at("2026-12-16T18:40:00Z"));
  // In Indian time the first point falls at 00:05 on the 17th and the second at 15:30 on the 16th,
  // though both share one UTC date.
  ASSERT_TRUE(write_chart_batch(
                  rig.store,
                  {atm_record("NIFTY:2026-12-31", ms("2026-12-16T18:35:00Z"), {{"value", 210.5}}),
                   atm_record("NIFTY:2026-12-31", ms("2026-12-16T10:00:00Z"), {{"value", 199.0}})})
                  .has_value());
  // Without a date the route takes today in Indian time, the 17th, and so returns only the first
  // point. A UTC day would have returned both.
  auto today = rig.get("/api/market/atm-straddle/history?underlying=NIFTY&expiry=2026-12-31");
  ASSERT_EQ(today.status, 200) << today.body;
  EXPECT_EQ(today.body, R"({"points":[{"value":210.5}],"success":true})");
  auto given = rig.get(
      "/api/market/atm-straddle/history?underlying=NIFTY&expiry=2026-12-31&date=2026-12-16");
  EXPECT_EQ(given.body, R"({"points":[{"value":199.0}],"success":true})");

  // The first query is wrong in both fields and reports the underlying, which shows that it is
  // checked before the expiry.
  const std::pair<std::string, std::string> refusals[] = {
      {"underlying=nifty&expiry=bad", "Unsupported underlying"},
      {"underlying=NIFTY&expiry=31-12-2026", "Expected YYYY-MM-DD date"},
      {"underlying=NIFTY&expiry=2026-12-31&date=yesterday", "Expected YYYY-MM-DD date"},
  };
  for (const auto& [query, text] : refusals) {
    auto r = rig.get("/api/market/atm-straddle/history?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, kErr + text + kTail) << query;
  }
}

TEST(ChartHistoryRoutes, GapAndLoginRefusals) {
  RouteRig rig;
  // Once the store is marked, both history routes refuse to answer instead of returning a series
  // with a hole in it.
  rig.store.mark_history_incomplete();
  for (std::string target :
       {"/api/market/chart/ticks/256265?date=2026-12-16",
        "/api/market/atm-straddle/history?underlying=NIFTY&expiry=2026-12-31"}) {
    auto r = rig.get(target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(r.body, kErr + kGapText + kTail) << target;
  }
  // The gap mark is still set, so a 401 here shows that the session is checked before the store.
  // The lower-case underlying shows that it also comes before the input checks.
  rig.master.kite.store->clear_kite_session();
  for (std::string target :
       {"/api/market/chart/ticks/256265?date=2026-12-16",
        "/api/market/atm-straddle/history?underlying=nifty&expiry=2026-12-31"}) {
    auto r = rig.get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, kLoginRequired) << target;
  }
}

// --- CPR

TEST(CprLevelsTest, Arithmetic) {
  // The arguments are high, low and close. The pivot is (120 + 100 + 110) / 3 = 110, equal to the
  // midpoint of high and low, so the central range shrinks to one value. Then r1 = 2 x 110 - 100 =
  // 120 and r2 = 110 + 20 = 130.
  auto a = cpr_levels(120, 100, 110);
  EXPECT_EQ(a.pp, 110);
  EXPECT_EQ(a.tc, 110);
  EXPECT_EQ(a.bc, 110);
  EXPECT_EQ(a.r1, 120);
  EXPECT_EQ(a.r2, 130);
  EXPECT_EQ(a.r3, 140);
  EXPECT_EQ(a.s1, 100);
  EXPECT_EQ(a.s2, 90);
  EXPECT_EQ(a.s3, 80);
  // The close is below the midpoint of 100, so the pivot is too, and the two central levels have
  // to be swapped to keep tc the higher one.
  auto b = cpr_levels(110, 90, 95);
  const double p = (95.0 + (110.0 + 90.0)) / 3;  // 98.333...
  EXPECT_EQ(b.pp, p);
  EXPECT_EQ(b.tc, 100.0);        // B
  EXPECT_EQ(b.bc, p + p - 100);  // T = 96.666..., swapped below B
  EXPECT_NEAR(b.bc, 96.6667, 1e-4);
  // EXPECT_EQ compares doubles exactly. A formula that is equal on paper but groups its terms
  // differently may round differently and fail here.
  EXPECT_EQ(b.r1, p * 2 - 90);
  EXPECT_EQ(b.r2, p + 20);
  EXPECT_EQ(b.r3, (p - 90) * 2 + 110);
  EXPECT_EQ(b.s1, p * 2 - 110);
  EXPECT_EQ(b.s2, p - 20);
  EXPECT_EQ(b.s3, 90 - (110 - p) * 2);
}

TEST(CprRoute, LevelsFromTheLastDailyCandleBeforeToday) {
  RouteRig rig;
  // Monday 2026-12-14, 10:00 IST: the window is 2026-11-30 .. 2026-12-13.
  rig.master.clock->set(at("2026-12-14T04:30:00Z"));
  // The series includes a candle of today, with high 150 and low 90, that must not be used. The
  // newest one before it is Friday the 11th, with high 120, low 100 and close 110, the same input
  // as the first arithmetic case.
  rig.fake().set_candle_series(256265, "day",
                               R"([["2026-12-10T00:00:00+0530",100,130,95,120,1],)"
                               R"(["2026-12-11T00:00:00+0530",100,120,100,110,1],)"
                               R"(["2026-12-14T00:00:00+0530",100,150,90,140,1]])");
  auto r = rig.get("/api/market/cpr/NIFTY");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"cpr":{"bc":110.0,"pp":110.0,"r1":120.0,"r2":130.0,"r3":140.0,"s1":100.0,"s2":90.0,)"
      R"("s3":80.0,"tc":110.0},"source_date":"2026-12-11","success":true})");
  // The window starts 14 days before today and ends with the last second of yesterday.
  auto sent = rig.fake().requests_to("GET", "/instruments/historical/256265/day");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query(),
            "from=2026-11-30+00%3A00%3A00&to=2026-12-13+23%3A59%3A59&continuous=0&oi=1");
}

TEST(CprRoute, NoCandleRefusalsAndTheSession) {
  RouteRig rig;
  // An empty series is a normal answer: status 200 with a null cpr and a message, not an error.
  rig.fake().set_candle_series(265, "day", "[]");
  auto none = rig.get("/api/market/cpr/SENSEX");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body,
            R"({"cpr":null,"message":"No previous trading-day candle available","success":true})");
  // Index names are case-sensitive.
  auto lower = rig.get("/api/market/cpr/nifty");
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, kErr + "Unsupported CPR underlying" + kTail);
  rig.master.kite.store->clear_kite_session();
  // With no session, valid and unsupported names get the same 401, so the login check comes before
  // the name check.
  for (std::string index : {"NIFTY", "nifty", "GOLD"}) {
    auto r = rig.get("/api/market/cpr/" + index);
    EXPECT_EQ(r.status, 401) << index;
    EXPECT_EQ(r.body, kLoginRequired) << index;
  }
}

TEST(CprRoute, ALogoutBeforeTheReplyYieldsNoLevels) {
  RouteRig rig;
  rig.fake().set_candle_series(256265, "day",
                               R"([["2026-12-11T00:00:00+0530",100,120,100,110,1]])");
  // Slows down the reply body, which leaves time to log out after the request has been sent.
  rig.fake().fail_next("GET", "/instruments/historical/256265/day",
                       KiteFault::slow_body(std::chrono::milliseconds(30), 16));
  // Calls the handler as a spawned task, because the test has to act while the request is still in
  // progress.
  auto h = lib::build_zerodha_router(rig.state()).handler();
  auto call = rt::spawn(rig.master.kite.runtime.executor(),
                        h(zerodha_backend::testing::local_request("GET", "/api/market/cpr/NIFTY")));
  // Waits until the fake has recorded the request. A logout before that point could be caught by
  // the check at the start and would not test the one after the reply.
  ASSERT_TRUE(eventually([&] {
    return rig.fake().requests_to("GET", "/instruments/historical/256265/day").size() == 1;
  }));
  rig.master.kite.store->clear_kite_session();
  auto done = rig.master.kite.run(call.join());
  ASSERT_TRUE(done.has_value());
  // The candle itself was valid, so the refusal shows that the session is checked again once Kite
  // has answered.
  EXPECT_EQ(done->status, 401);
  EXPECT_EQ(done->body, kLoginRequired);
}

TEST(CprRoute, AnIndexMissingFromTheMaster) {
  RouteRig rig;
  // serve only sets what the fake hands out; the generate call after it is what brings this
  // smaller master into use.
  rig.master.serve(master_testing::csv_text(master_testing::small_master()));
  ASSERT_TRUE(rig.master.generate().has_value());  // no BANKNIFTY index row
  auto r = rig.get("/api/market/cpr/BANKNIFTY");
  // The name is a supported one, so this refusal comes from the lookup in the master and has its
  // own text.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kErr + "CPR spot instrument absent from master" + kTail);
}

// --- quotes

TEST(QuoteTokens, Parsing) {
  // The result is a set, so repeats collapse and the order given is lost. One leading plus is
  // accepted, and the largest 32-bit value still fits. Zero parses here, although the route
  // refuses it later.
  const std::pair<std::string_view, std::set<std::uint32_t>> good[] = {
      {"12,12,+12", {12}},
      {"4294967295", {4294967295u}},
      {"3,1,2", {1, 2, 3}},
      {"0", {0}},
  };
  for (const auto& [text, tokens] : good) EXPECT_EQ(parse_quote_tokens(text), tokens) << text;
  // One bad item refuses the whole list, as "1,x,2" shows. Spaces are not trimmed, a trailing
  // comma counts as an empty item, and 4294967296 is one past the largest value.
  for (std::string_view bad :
       {"12,", "", " 12", "4294967296", "-1", "+", "-", "1,x,2", "++1", "1 ", "0x10"}) {
    EXPECT_EQ(parse_quote_tokens(bad).error(), ApiError::input("Invalid quote token")) << bad;
  }
}

TEST(QuotesRoute, AsksKiteForMasterInstrumentsInTokenOrder) {
  RouteRig rig;
  rig.fake().set_quotes(
      R"({"NSE:NIFTY 50":{"last_price":24000.5},"NSE:NIFTY 50 EQUAL":{"last_price":1.5}})");
  // Token 256265 comes first and is repeated. The query sent to Kite names each instrument once,
  // with 1001 ahead of it.
  auto r = rig.get("/api/market/quotes?tokens=256265,1001,256265");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"NSE:NIFTY 50":{"last_price":24000.5},"NSE:NIFTY 50 EQUAL":)"
                    R"({"last_price":1.5}},"success":true})");
  auto sent = rig.fake().requests_to("GET", "/quote");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query(), "i=NSE%3ANIFTY+50+EQUAL&i=NSE%3ANIFTY+50");
}

TEST(QuotesRoute, Refusals) {
  RouteRig rig;
  std::string five_hundred_one, five_hundred_with_repeat;
  // 501 distinct tokens, one over the limit.
  for (int i = 1; i <= 501; ++i) five_hundred_one += (i > 1 ? "," : "") + std::to_string(i);
  for (int i = 1; i <= 500; ++i) five_hundred_with_repeat += std::to_string(i) + ",";
  // The list ends in a comma at this point, so this adds the 501st item, a repeat of the first.
  five_hundred_with_repeat += "1";
  // Parsing comes first, then the count, then the lookup in the master. In "%2012" the escape is a
  // space followed by 12. The list of 501 is refused for its size before any token is looked up.
  const std::pair<std::string, std::string> cases[] = {
      {"tokens=12,", "Invalid quote token"},
      {"tokens=", "Invalid quote token"},
      {"tokens=%2012", "Invalid quote token"},
      {"tokens=4294967296", "Invalid quote token"},
      {"tokens=0", "Quotes require 1\u2013500 master tokens"},
      {"tokens=" + five_hundred_one, "Quotes require 1–500 master tokens"},
      {"tokens=256265,999", "Quote instrument absent from master"},
  };
  for (const auto& [query, text] : cases) {
    auto r = rig.get("/api/market/quotes?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, kErr + text + kTail) << query;
  }
  // 501 tokens of which two are equal pass the count and fail on the master.
  auto repeated = rig.get("/api/market/quotes?tokens=" + five_hundred_with_repeat);
  // Getting the master's refusal and not the count's shows that the limit applies to distinct
  // tokens, here 500.
  EXPECT_EQ(repeated.body, kErr + "Quote instrument absent from master" + kTail);
  // None of the refused requests may reach Kite.
  EXPECT_TRUE(rig.fake().requests_to("GET", "/quote").empty());

  auto missing = rig.get("/api/market/quotes");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `tokens`");
  // A repeated parameter is refused while the query is parsed, so the reply is plain text, as for
  // a missing one.
  auto twice = rig.get("/api/market/quotes?tokens=1&tokens=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `tokens`");

  rig.master.kite.store->clear_kite_session();
  // The token list is invalid too, so the 401 shows that the session is checked before parsing.
  auto logged_out = rig.get("/api/market/quotes?tokens=abc");
  EXPECT_EQ(logged_out.status, 401);
  EXPECT_EQ(logged_out.body, kLoginRequired);
}

TEST(QuotesRoute, KiteErrorsAndALogoutDuringTheCall) {
  RouteRig rig;
  // The status, message and error type of Kite's envelope are passed on to the caller.
  rig.fake().fail_next("GET", "/quote", KiteFault::envelope(429, "NetworkException", "Too many"));
  auto limited = rig.get("/api/market/quotes?tokens=256265");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":"Too many","error_type":"NetworkException","success":false})");

  // The reply arrives slowly; the user logs out meanwhile.
  rig.fake().fail_next("GET", "/quote", KiteFault::slow_body(std::chrono::milliseconds(30), 16));
  auto h = lib::build_zerodha_router(rig.state()).handler();
  auto call = rt::spawn(
      rig.master.kite.runtime.executor(),
      h(zerodha_backend::testing::local_request("GET", "/api/market/quotes?tokens=256265")));
  // The count is two because the rate-limited request above was recorded as well; waiting for one
  // would return at once.
  ASSERT_TRUE(eventually([&] { return rig.fake().requests_to("GET", "/quote").size() == 2; }));
  rig.master.kite.store->clear_kite_session();
  auto done = rig.master.kite.run(call.join());
  ASSERT_TRUE(done.has_value());
  // The quotes route also checks the session after the reply, so data fetched for a session that
  // has ended is not returned.
  EXPECT_EQ(done->status, 401);
  EXPECT_EQ(done->body, kLoginRequired);
}

}  // namespace
}  // namespace zerodha_backend::market
