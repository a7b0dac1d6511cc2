// The chart routes on the Fyers router over the fake Fyers' history service (manual wall and
// monotonic clocks, broker core's real chart recorder on a temporary charts.sqlite): candles in
// chunks with their 60 s cache, grouping, the candle checks, recorded ticks and straddle points
// after the recorder's flush, and CPR.
#include "fyers-backend/src/history/history.h"
#include "fyers-backend/tests/market_rig.h"
#include "fyers-backend/tests/routes_rig.h"

#include "broker-core/src/charts/charts.h"
#include "foundation/src/net/server.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/fyers/fake_history.h"
#include "testing/fakes/fyers/fake_quotes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fyers_test {
namespace {

using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::fyers::FakeHistory;
using testing::fakes::fyers::fyers_candles_reply;
using testing::fakes::fyers::fyers_error;
using testing::fakes::fyers::fyers_sample_query_keys;
namespace charts = broker_core::charts;

// These tokens name the three instruments of the fixture's catalog: an index, an NFO option and an
// MCX option. Token 99, which the refusal test uses, is not among them.
constexpr std::uint32_t kNifty = 1;
constexpr std::uint32_t kOption = 11;
constexpr std::uint32_t kCrude = 70;
// 2026-03-02 00:00 Indian time, in seconds.
constexpr std::int64_t kMonday = 1'772'389'800;
// Kept in seconds, as in the candle rows the fake sends. The routes answer in milliseconds, so the
// expectations below multiply by 1000.
constexpr std::int64_t kOpen = kMonday + 555 * 60;  // 09:15

// Starts from the shared option record and overwrites exchange, segment and symbol, which gives
// the grouping test an instrument whose day opens at 09:00. Counted from 09:15, its 09:00 and
// 09:05 candles would fall into two 10-minute buckets (08:55 and 09:05) instead of one.
Instrument crude_record() {
  Instrument r = option_record(kCrude, "CRUDEOIL", "2026-03-18", 6000, "CE");
  r.exchange = "MCX";
  r.segment = "MCX_COM";
  r.symbol = "MCX:CRUDEOIL26MAR6000CE";
  return r;
}

// One candle in the wire order: time in seconds, open, high, low, close, volume. It has no seventh
// value, so open interest comes back as null for these rows.
json row(std::int64_t seconds, double o, double h, double l, double c, double v = 10) {
  return json::array({seconds, o, h, l, c, v});
}

// Each test starts with a running recorder on the state's own chart store, a stored session and a
// catalog of three instruments. The clocks stand still unless a test moves them, so both the 60 s
// cache and the request bucket change only by an explicit step.
class FyersCharts : public FyersRoutesRig {
 protected:
  FyersCharts() {
    // The recorder is handed recorder_stop_, which is a member and so already built when this body
    // runs. Cancelling that token is how the destructor, and the test of an ended recorder, bring
    // the task to its end.
    state().chart_recorder =
        charts::spawn_chart_recorder(state().chart_store, recorder_stop_, rt_.executor());
    generation_ = store_session();
    install_catalog({index_record(kNifty, "NIFTY"),
                     option_record(kOption, "NIFTY", "2026-03-10", 22000, "CE"), crude_record()});
  }
  // The recorder runs on its own task: ended and awaited, so that it does not outlive the test.
  ~FyersCharts() override {
    // Cancel comes first, since the wait below is for the recorder's end. The wait is bounded to 5
    // s and its result dropped, so a slow recorder cannot hang the teardown, and a test that has
    // already stopped the recorder can pass through here too.
    recorder_stop_.cancel();
    (void)rt_.block_on(rt::timeout(5s, charts::wait_for_stop_signal(*state().chart_recorder)));
  }

  // A fresh second of the data bucket (5 requests a second) for the next requests.
  void next_second() { steady_->advance(1s); }

  // The query is passed without its question mark. The call goes through the router, so path and
  // query parsing are part of what is tested.
  RouteReply candles(std::uint32_t token, std::string query) {
    return call("GET", "/api/market/chart/ohlc/" + std::to_string(token) + "?" + query);
  }

  // (resolution, range_from, range_to) of every request so far.
  std::vector<std::vector<std::string>> chunks() const {
    // The requests keep the order in which the fake received them, and they add up over the whole
    // test. A request that lacks one of the three keys makes at() throw, which fails the test.
    std::vector<std::vector<std::string>> out;
    for (const auto& q : history_.requests()) {
      out.push_back({q.at("resolution"), q.at("range_from"), q.at("range_to")});
    }
    return out;
  }

  // Returns the milliseconds in the order of the reply, so a comparison also checks the sorting.
  // The body is const here, and reading an absent key of a const json is undefined, so callers
  // first assert status 200.
  static std::vector<std::int64_t> times(const RouteReply& reply) {
    std::vector<std::int64_t> out;
    for (const auto& c : reply.body["data"]) out.push_back(c["timestamp"].get<std::int64_t>());
    return out;
  }

  // Declared in the fixture so that it outlives the constructor: the recorder watches it for the
  // whole test.
  rt::CancellationToken recorder_stop_;
  FakeHistory history_{fake_};
  std::uint64_t generation_ = 0;
};

// Every refusal is a 400 with its own text. The range limit is a difference of dates: 2025-01-01
// to 2026-01-03 is 367 days and refused, while the chunk test below gets an answer for the same
// start and 2026-01-02, 366 days.
TEST_F(FyersCharts, RequestErrorsAnswerTheirTextAndAskNothing) {
  struct Case {
    std::string target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/api/market/chart/ohlc/", "Invalid chart instrument"},
      {"/api/market/chart/ohlc/abc", "Invalid chart instrument"},
      {"/api/market/chart/ohlc/1?interval=-1", "Invalid candle interval"},
      {"/api/market/chart/ohlc/1?interval=0&start_date=2026-03-02&end_date=2026-03-02",
       "Unsupported Fyers chart interval"},
      {"/api/market/chart/ohlc/1?interval=20&start_date=2026-03-02&end_date=2026-03-02",
       "Unsupported Fyers chart interval"},
      {"/api/market/chart/ohlc/1?interval=5", "Expected YYYY-MM-DD chart date"},
      {"/api/market/chart/ohlc/1?start_date=2026-03-02&end_date=2026-3-x",
       "Expected YYYY-MM-DD chart date"},
      {"/api/market/chart/ohlc/1?start_date=2025-01-01&end_date=2026-01-03",
       "Chart range must be ordered and at most 366 days"},
      {"/api/market/chart/ohlc/1?start_date=2026-03-02&end_date=2026-03-01",
       "Chart range must be ordered and at most 366 days"},
      {"/api/market/chart/ohlc/99?start_date=2026-03-02&end_date=2026-03-02",
       "Fyers instrument is absent from the current catalog"},
      {"/api/market/chart/ticks/abc", "Invalid chart token"},
      {"/api/market/chart/ticks/99", "Fyers instrument is absent from the current catalog"},
      {"/api/market/chart/ticks/11?date=2024-13-01", "Expected YYYY-MM-DD date"},
      {"/api/market/cpr/SENSEX", "CPR index absent from Fyers catalog"},
      {"/api/market/cpr/", "CPR index absent from Fyers catalog"},
  };
  // The clock is not moved between these cases, although there are more of them than the data
  // bucket admits in a second: a refused request is not meant to take a place there.
  for (const auto& c : cases) {
    const auto reply = call("GET", c.target);
    EXPECT_EQ(reply.status, 400) << c.target;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.target;
  }
  EXPECT_TRUE(history_.requests().empty());
}

// Daily candles go out in chunks of at most 366 days counting both ends, minute candles in chunks
// of 90: 2025-01-01 to 2025-03-31 is 31 + 28 + 31 = 90 days, and the next chunk starts the day
// after. An interval that is grouped here is fetched at a finer resolution: 25 from 5, 240 from
// 60, 3 from 1.
TEST_F(FyersCharts, RangesGoOutInChunksOfTheFetchResolution) {
  struct Case {
    std::string query;
    std::vector<std::vector<std::string>> chunks;
  };
  const std::vector<Case> cases = {
      {"interval=5&start_date=2026-03-02&end_date=2026-03-02", {{"5", "2026-03-02", "2026-03-02"}}},
      {"interval=1440&start_date=2025-01-01&end_date=2026-01-01",
       {{"D", "2025-01-01", "2026-01-01"}}},
      {"interval=1440&start_date=2025-01-01&end_date=2026-01-02",
       {{"D", "2025-01-01", "2026-01-01"}, {"D", "2026-01-02", "2026-01-02"}}},
      {"interval=1&start_date=2025-01-01&end_date=2026-01-02",
       {{"1", "2025-01-01", "2025-03-31"},
        {"1", "2025-04-01", "2025-06-29"},
        {"1", "2025-06-30", "2025-09-27"},
        {"1", "2025-09-28", "2025-12-26"},
        {"1", "2025-12-27", "2026-01-02"}}},
      {"interval=25&start_date=2026-03-02&end_date=2026-03-02",
       {{"5", "2026-03-02", "2026-03-02"}}},
      {"interval=240&start_date=2026-03-02&end_date=2026-03-02",
       {{"60", "2026-03-02", "2026-03-02"}}},
      {"interval=3&start_date=2026-03-02&end_date=2026-03-02", {{"1", "2026-03-02", "2026-03-02"}}},
      {"interval=30&start_date=2026-03-02&end_date=2026-03-02",
       {{"30", "2026-03-02", "2026-03-02"}}},
  };
  // The fake's list grows over the cases, so each one compares only the requests that arrived
  // after this index.
  std::size_t before = 0;
  for (const auto& c : cases) {
    // The one-minute case alone sends five requests, the whole bucket of a second, so each case
    // begins with a new second. The steps stay far below 60 s, yet interval 25 asks again for the
    // 5-minute candles that interval 5 has just fetched: cached answers are not shared between
    // intervals.
    next_second();
    const auto reply = candles(kNifty, c.query);
    EXPECT_EQ(reply.status, 200) << c.query << reply.text;
    const auto all = chunks();
    EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.chunks)
        << c.query;
    before = all.size();
  }
  // Our query carries the published sample's keys plus oi_flag, with their fixed values.
  auto keys = fyers_sample_query_keys("history_request_url.txt");
  // An empty sample would leave oi_flag as the only expected key, and the comparisons below would
  // then blame the requests for a missing fixture.
  ASSERT_FALSE(keys.empty());
  keys.insert("oi_flag");
  for (const auto& q : history_.requests()) {
    std::set<std::string> sent;
    for (const auto& [k, v] : q) sent.insert(k);
    // Comparing whole sets catches an extra key as well as a missing one.
    EXPECT_EQ(sent, keys);
    EXPECT_EQ(q.at("symbol"), "NSE:NIFTY-INDEX");
    EXPECT_EQ(q.at("date_format"), "1");
    EXPECT_EQ(q.at("cont_flag"), "1");
    EXPECT_EQ(q.at("oi_flag"), "1");
  }
}

// Buckets are counted from the opening minute of the instrument's exchange, not from midnight or
// the full hour. From 09:15, a 240-minute bucket takes the candles of 09:15 and 12:15, and the
// next one starts at 13:15 with the candle of 14:15 in it.
TEST_F(FyersCharts, CandlesAreGroupedFromTheSessionsOpeningMinute) {
  // 25 minutes from the generator's 5-minute candles, 09:15 to 15:30.
  auto day = candles(kNifty, "interval=25&start_date=2026-03-02&end_date=2026-03-02");
  ASSERT_EQ(day.status, 200) << day.text;
  const auto grouped = times(day);
  // 09:15 to 15:30 is 375 minutes, which makes 375 / 25 = 15 buckets with no shorter one at the
  // end.
  ASSERT_EQ(grouped.size(), 15u);
  EXPECT_EQ(grouped.front(), kOpen * 1000);
  EXPECT_EQ(grouped[1], (kOpen + 25 * 60) * 1000);
  const auto first = day.body["data"][0];
  EXPECT_TRUE(first["oi"].is_number());

  struct Case {
    std::uint32_t token;
    std::uint32_t interval;
    json rows;
    std::vector<std::int64_t> buckets;
  };
  // 540 minutes after midnight is 09:00, the opening the MCX case is grouped from.
  const std::int64_t mcx_open = kMonday + 540 * 60;
  const std::vector<Case> cases = {
      {kOption,
       10,
       json::array({row(kOpen, 10, 12, 9, 11), row(kOpen + 300, 11, 15, 8, 14),
                    row(kOpen + 600, 14, 14, 13, 13)}),
       {kOpen * 1000, (kOpen + 600) * 1000}},
      {kCrude,
       10,
       json::array({row(mcx_open, 10, 12, 9, 11), row(mcx_open + 300, 11, 15, 8, 14)}),
       {mcx_open * 1000}},
      {kNifty,
       240,
       json::array({row(kOpen, 10, 12, 9, 11), row(kOpen + 3600 * 3, 11, 15, 8, 14),
                    row(kOpen + 3600 * 4, 14, 14, 13, 13), row(kOpen + 3600 * 5, 13, 13, 12, 12)}),
       {kOpen * 1000, (kOpen + 4 * 3600) * 1000}},
  };
  for (const auto& c : cases) {
    next_second();
    // A scripted reply is used up by the next history request, so it has to be queued before the
    // call it belongs to. The request at the start of this test had none and got generated
    // candles.
    history_.script(fyers_candles_reply(c.rows));
    const auto reply = candles(c.token, "interval=" + std::to_string(c.interval) +
                                            "&start_date=2026-03-02&end_date=2026-03-02");
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(times(reply), c.buckets) << c.token << " " << c.interval;
  }
  // The first two 5-minute candles of the NFO option made one 09:15 bucket.
  history_.script(fyers_candles_reply(cases[0].rows));
  next_second();
  // The same query was answered a few seconds ago and is still cached; fresh=true makes the route
  // fetch the scripted rows again.
  const auto nfo =
      candles(kOption, "interval=10&start_date=2026-03-02&end_date=2026-03-02&fresh=true");
  // Open comes from the first candle and close from the second, high is max(12, 15) = 15, low is
  // min(9, 8) = 8, and the volumes add up to 10 + 10 = 20.
  EXPECT_EQ(nfo.body["data"][0], (json{{"close", 14.0},
                                       {"high", 15.0},
                                       {"low", 8.0},
                                       {"oi", nullptr},
                                       {"open", 10.0},
                                       {"timestamp", kOpen * 1000},
                                       {"volume", 20.0}}));
}

TEST_F(FyersCharts, RepeatedTimesKeepTheFirstAndFractionsAreTruncated) {
  // One reply with a repeat and a fractional second, then the same times across two chunks.
  history_.script(fyers_candles_reply(
      json::array({row(kOpen + 60, 2, 2, 2, 2), row(kOpen, 1, 1, 1, 1), row(kOpen + 60, 3, 3, 3, 3),
                   json::array({kOpen + 120.9999, 4, 4, 4, 4, 1})})));
  auto one = candles(kNifty, "interval=1&start_date=2026-03-02&end_date=2026-03-02");
  ASSERT_EQ(one.status, 200) << one.text;
  // The rows arrived out of order and come back sorted. 120.9999 s becomes 120999 ms: the part
  // below a millisecond is cut off, where rounding would give 121000.
  EXPECT_EQ(times(one), (std::vector<std::int64_t>{kOpen * 1000, (kOpen + 60) * 1000,
                                                   (kOpen + 120) * 1000 + 999}));
  // The row with open 2 arrived before the one with open 3 for the same time, and it is the one
  // that stays.
  EXPECT_EQ(one.body["data"][1]["open"], 2.0);

  // Two daily chunks that both send the same day: the first chunk's candle stays.
  next_second();
  history_.script(fyers_candles_reply(json::array({row(kMonday, 7, 7, 7, 7)})));
  history_.script(fyers_candles_reply(json::array({row(kMonday, 8, 8, 8, 8)})));
  // The range covers 367 days counting both ends, one more than a daily chunk holds. The second
  // chunk is therefore 2026-03-02 alone, and each chunk takes one of the two scripted replies.
  auto across = candles(kNifty, "interval=1440&start_date=2025-03-01&end_date=2026-03-02");
  ASSERT_EQ(across.status, 200) << across.text;
  ASSERT_EQ(across.body["data"].size(), 1u);
  EXPECT_EQ(across.body["data"][0]["open"], 7.0);
  // One request for the minute candles above and two for the daily chunks.
  EXPECT_EQ(history_.requests().size(), 3u);
}

// One bad candle refuses the whole answer, even after a good one. The value cases are a time of 0,
// a negative price, a close of 3 above a high of 2, and an open of 1 below a low of 2.
TEST_F(FyersCharts, BadCandlesAnswerTheirTextAndStoreNothing) {
  struct Case {
    json candles;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::array({row(0, 1, 1, 1, 1)}), "Invalid Fyers candle values"},
      {json::array({row(kOpen, -1, 1, -1, 1)}), "Invalid Fyers candle values"},
      {json::array({row(kOpen, 1, 2, 1, 3)}), "Invalid Fyers candle values"},
      {json::array({row(kOpen, 1, 3, 2, 2)}), "Invalid Fyers candle values"},
      {json::array({row(kOpen, 1, 1, 1, 1), json::array({kOpen + 60, "1", 1, 1, 1, 1})}),
       "Invalid Fyers candle number"},
      {json::array({json::array({kOpen, 1, 1, 1, 1})}), "Incomplete Fyers candle"},
      {json("none"), "Fyers candles missing"},
  };
  // All cases send the same query. Had one of them left a cache entry, the next would be answered
  // from it and its scripted reply would stay unread.
  for (const auto& c : cases) {
    next_second();
    history_.script(fyers_candles_reply(c.candles));
    const auto reply = candles(kNifty, "interval=1&start_date=2026-03-02&end_date=2026-03-02");
    EXPECT_EQ(reply.body, error_body(c.text)) << c.candles.dump();
    EXPECT_EQ(state().history.entries.size(), 0u);
  }
  // A failed second chunk drops the first one's candles.
  next_second();
  history_.script(fyers_candles_reply(json::array({row(kOpen, 1, 1, 1, 1)})));
  history_.script(fyers_error(-300, "Please provide a valid symbol"));
  // 2025-11-01 to 2026-03-02 is 122 days, so the minute candles need two chunks: the first gets
  // the good reply, the second the refusal.
  const auto failed = candles(kNifty, "interval=1&start_date=2025-11-01&end_date=2026-03-02");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(state().history.entries.size(), 0u);
}

// The cache is followed on the manual steady clock, and the count of history requests shows
// whether an answer came from it or from the fake.
TEST_F(FyersCharts, AnswersAreCachedForSixtySecondsOfOneSignIn) {
  const std::string query = "interval=5&start_date=2026-03-02&end_date=2026-03-02";
  const auto first = candles(kNifty, query);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(candles(kNifty, query).body, first.body);
  // The flag has to be the lower-case word true. TRUE and 1 are not errors but leave the cached
  // answer in use, so the count below is still 1.
  EXPECT_EQ(candles(kNifty, query + "&fresh=TRUE").body, first.body);
  EXPECT_EQ(candles(kNifty, query + "&fresh=1").body, first.body);
  EXPECT_EQ(history_.requests().size(), 1u);
  steady_->advance(30s);
  EXPECT_EQ(candles(kNifty, query + "&fresh=true").status, 200);
  EXPECT_EQ(history_.requests().size(), 2u);
  // The fresh answer renewed the entry: 59 s after it, still cached; 60 s after, gone.
  steady_->advance(59s);
  // This is 89 s after the first answer and 59 s after the fresh one, so it is cached only because
  // the fresh answer restarted the 60 s.
  EXPECT_EQ(candles(kNifty, query).status, 200);
  EXPECT_EQ(history_.requests().size(), 2u);
  steady_->advance(1s);
  EXPECT_EQ(candles(kNifty, query).status, 200);
  EXPECT_EQ(history_.requests().size(), 3u);
  // A new sign-in asks again.
  next_second();
  // The entry is just 1 s old here, so the further request can come only from the change of
  // session.
  store_session("second-token");
  EXPECT_EQ(candles(kNifty, query).status, 200);
  EXPECT_EQ(history_.requests().size(), 4u);
}

// The fetch looks at session and catalog before it asks and again when the answer is there. Each
// case makes its change between the two looks, and the answer is then refused instead of being
// returned or cached.
TEST_F(FyersCharts, ASignInOrCatalogChangeDuringTheFetchIsRefused) {
  // Runs the fetch as a task, holds its answer at the gate, makes the change and lets the answer
  // go. It returns the error text, or an empty text if the fetch succeeded, which matches none of
  // the expectations.
  const auto held = [&](auto change) {
    auto gate = std::make_shared<FakeGate>();
    history_.hold_next(gate);
    auto pending =
        rt::spawn(rt_.executor(), fyers_backend::history::fyers_fetch_chart_history(
                                      state_, "2026-03-02", "2026-03-02", kOption, 5, false));
    // The change must not come before the fake has the request; earlier, it could precede the
    // first look and the fetch would simply use the new state.
    EXPECT_TRUE(gate->wait_for_held(1, 10s));
    change();
    gate->open();
    auto result = rt_.block_on(pending.join());
    EXPECT_TRUE(result);
    return result && !*result ? (*result).error() : std::string();
  };
  // The sign-in waits for the held answer (the request holds the session's read side), then goes
  // ahead of the fetch's second look.
  std::thread signing_in;
  EXPECT_EQ(held([&] {
              signing_in = std::thread([&] { (void)store_session("second-token"); });
              // From the thread's start to its wait for the write side is a few steps of no I/O.
              std::this_thread::sleep_for(100ms);
            }),
            "Fyers session changed during chart request");
  // Joined before the next case, so that the new session is in place when the next fetch takes its
  // first look.
  signing_in.join();
  next_second();
  EXPECT_EQ(held([&] {
              // The token stays the same and the expiry moves from 2026-03-10 to 2026-03-17, so
              // finding the token again is not enough for the fetch.
              auto moved = option_record(kOption, "NIFTY", "2026-03-17", 22000, "CE");
              install_catalog({index_record(kNifty, "NIFTY"), moved});
            }),
            "Fyers chart instrument changed during history request");
  next_second();
  EXPECT_EQ(held([&] { install_catalog({index_record(kNifty, "NIFTY")}); }),
            "Fyers instrument is absent from the current catalog");
  EXPECT_EQ(state().history.entries.size(), 0u);
}

TEST_F(FyersCharts, RecordedTicksAndStraddlePointsAreReadAfterTheFlush) {
  // The key is taken from the same option record the catalog holds, so these events land under the
  // key the tick route looks up for token 11.
  const auto option = fyers_backend::market::fyers_kite_instrument(
      option_record(kOption, "NIFTY", "2026-03-10", 22000, "CE"));
  const std::int64_t now_ms = 1'772'683'200'000;  // the rig's 2026-03-05 04:00 UTC
  for (int i = 0; i < 3; ++i) {
    charts::record_chart_event(
        state().chart_recorder,
        {charts::chart_tick_key(option), json{{"i", i}}, charts::kChartKindTick, now_ms + i});
  }
  // Straddle points are keyed by underlying and expiry with a colon between them. The bare colon
  // is the key read by a request that names neither.
  charts::record_chart_event(state().chart_recorder,
                             {":", json{{"atm", 1}}, charts::kChartKindAtm, now_ms});
  charts::record_chart_event(state().chart_recorder,
                             {"NIFTY:2026-03-10", json{{"atm", 2}}, charts::kChartKindAtm, now_ms});
  // Nothing waits between recording and reading: the route has the recorder flush first, so the
  // three events must be there, in their order.
  const auto ticks = call("GET", "/api/market/chart/ticks/11");
  EXPECT_EQ(ticks.body,
            (json{{"data", json::array({{{"i", 0}}, {{"i", 1}}, {{"i", 2}}})}, {"success", true}}));
  EXPECT_EQ(call("GET", "/api/market/atm-straddle/history").body,
            (json{{"points", json::array({{{"atm", 1}}})}, {"success", true}}));
  EXPECT_EQ(
      call("GET",
           "/api/market/atm-straddle/history?underlying=NIFTY&expiry=2026-03-10&date=2026-03-05")
          .body,
      (json{{"points", json::array({{{"atm", 2}}})}, {"success", true}}));
  // A day without ticks is a success with an empty list, not an error.
  EXPECT_EQ(call("GET", "/api/market/chart/ticks/11?date=2026-03-04").body,
            (json{{"data", json::array()}, {"success", true}}));

  // The reads above succeeded on the same data. Once the history is marked incomplete, they are
  // refused rather than answered with a part of it.
  state().chart_store.mark_history_incomplete();
  for (const std::string target :
       {"/api/market/chart/ticks/11", "/api/market/atm-straddle/history"}) {
    EXPECT_EQ(call("GET", target).body, error_body("Chart recording incomplete")) << target;
  }
}

TEST_F(FyersCharts, AReadAfterTheRecorderEndedIsRefused) {
  recorder_stop_.cancel();
  // Waits for the recorder's real end. Without this the read could still be served by a recorder
  // that has not yet noticed the cancel.
  rt_.block_on(charts::wait_for_stop_signal(*state().chart_recorder));
  EXPECT_EQ(call("GET", "/api/market/chart/ticks/11").body, error_body("channel closed"));
  EXPECT_EQ(call("GET", "/api/market/atm-straddle/history").body, error_body("channel closed"));
}

TEST_F(FyersCharts, CprComesFromTheLastDailyCandleOfTheFortnight) {
  history_.script(fyers_candles_reply(
      json::array({row(kMonday - 86400, 50, 60, 40, 55), row(kMonday, 95, 110, 90, 100)})));
  const auto reply = call("GET", "/api/market/cpr/NIFTY");
  // Worked from the second candle, with high 110, low 90 and close 100: pp = 300 / 3 = 100, bc =
  // (110 + 90) / 2 = 100, r1 = 200 - 90 = 110, s1 = 200 - 110 = 90, and r2 and s2 lie one range of
  // 20 away from pp.
  EXPECT_EQ(reply.body, json::parse(R"({"cpr": {"bc": 100.0, "pp": 100.0, "r1": 110.0, "r2": 120.0,
      "r3": 130.0, "s1": 90.0, "s2": 80.0, "s3": 70.0, "tc": 100.0}, "success": true})"));
  // Fourteen days counting both ends, up to the day before the rig's 2026-03-05, so the running
  // day's unfinished candle stays out.
  EXPECT_EQ(chunks(), (std::vector<std::vector<std::string>>{{"D", "2026-02-19", "2026-03-04"}}));
  next_second();
  // Takes the clock past the 60 s of the cached daily candles, so that the empty reply is really
  // fetched. No candle gives a null cpr with success, not an error.
  steady_->advance(60s);
  history_.script(fyers_candles_reply(json::array()));
  EXPECT_EQ(call("GET", "/api/market/cpr/NIFTY").body, (json{{"cpr", nullptr}, {"success", true}}));
  // The two options of the catalog are not listed; the index is the one spot instrument.
  EXPECT_EQ(call("GET", "/api/market/chart/instruments").body,
            (json{{"spot_instruments", json::array({{{"instrumentId", 1},
                                                     {"optionType", "SPOT"},
                                                     {"strike", "SPOT"},
                                                     {"underlying", "NIFTY"}}})},
                  {"success", true}}));
}

TEST_F(FyersCharts, TheChartScreensCallsOverRealSockets) {
  LoopbackApi api(rt_, state_);
  ASSERT_TRUE(api.ok());
  // A failed send yields status 0 and a body that is not JSON yields null, so either shows up as a
  // failed comparison instead of ending the test.
  const auto get = [&](std::string path) {
    auto reply = api.send(net::HttpRequest::get(api.url(path)));
    EXPECT_TRUE(reply);
    return reply ? std::pair{reply->status, foundation::json::parse(reply->body).value_or(json())}
                 : std::pair{0, json()};
  };
  const auto [status, day] =
      get("/api/market/chart/ohlc/1?interval=15&start_date=2026-03-02&end_date=2026-03-06");
  EXPECT_EQ(status, 200);
  // Monday to Friday, with 375 / 15 = 25 candles a day.
  EXPECT_EQ(day["data"].size(), 5u * 25u);
  EXPECT_EQ(get("/api/market/chart/ohlc/1?interval=20&start_date=2026-03-02&end_date=2026-03-06"),
            (std::pair{400, error_body("Unsupported Fyers chart interval")}));
  EXPECT_EQ(get("/api/market/chart/ticks/11").first, 200);
  EXPECT_EQ(get("/api/market/cpr/NIFTY").first, 200);
}

}  // namespace
}  // namespace fyers_test
