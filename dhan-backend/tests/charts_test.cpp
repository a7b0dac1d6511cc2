// Chart history against the fake Dhan over real sockets (manual wall and monotonic clocks), its
// readers alone, and the chart routes over a real charts.sqlite in the rig's temporary folder.
#include "broker-core/src/charts/charts.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/src/history/history.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dhan_backend::tests {
namespace {

using history::DhanCandle;
using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
using testing::fakes::dhan::ChartFault;
using testing::fakes::dhan::kChartsDailyPath;
using testing::fakes::dhan::kChartsIntradayPath;
using History = std::expected<std::vector<DhanCandle>, std::string>;

constexpr std::uint32_t kFno = 536870912;     // NSE_FNO tokens start here
constexpr std::uint32_t kEquity = 268435456;  // NSE_EQ tokens start here
constexpr std::uint32_t kNifty = 13;
// The four option tokens match securities 35000 to 35003 of chart_catalog, a call and a put at
// 23000 and at 23100.
constexpr std::uint32_t kCall = kFno + 35000;
constexpr std::uint32_t kPut = kFno + 35001;
constexpr std::uint32_t kCallUp = kFno + 35002;
constexpr std::uint32_t kPutUp = kFno + 35003;
constexpr std::uint32_t kReliance = kEquity + 1333;

catalog::Instrument contract(std::uint32_t security, std::string option, double strike) {
  return option_contract(security, std::move(option), strike);
}

catalog::Instrument index_record() {
  return index_instrument(kNifty, "NIFTY");
}

catalog::Instrument equity_record() {
  return equity_instrument();
}

// Position 1 must stay the 35000 call: the test that changes a record during a request edits that
// position while it fetches kCall.
std::vector<catalog::Instrument> chart_catalog() {
  return {index_record(),
          contract(35000, "CE", 23000.0),
          contract(35001, "PE", 23000.0),
          contract(35002, "CE", 23100.0),
          contract(35003, "PE", 23100.0),
          equity_record()};
}

// Dhan's parallel arrays from (seconds, open, high, low, close, volume) rows.
json reply_of(const std::vector<std::array<double, 6>>& rows) {
  json r = json::object();
  const char* keys[] = {"timestamp", "open", "high", "low", "close", "volume"};
  // The arrays are made before the rows are read, so no rows gives six empty arrays, a valid reply
  // without candles. With no timestamp array the reader would refuse it.
  for (const char* k : keys) r[k] = json::array();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) r[keys[i]].push_back(row[i]);
  }
  return r;
}

std::vector<std::int64_t> times_of(const std::vector<DhanCandle>& candles) {
  std::vector<std::int64_t> out;
  for (const auto& c : candles) out.push_back(c.timestamp);
  return out;
}

rt::Task<void> place_session(std::shared_ptr<const client::DhanClient> client,
                             std::optional<client::DhanSession> session) {
  // The session is swapped under its write lock, which the guard holds until the coroutine ends,
  // so it does not change under a request that holds the read lock. An empty optional leaves the
  // client without a session.
  auto guard = co_await client->session->lock.write();
  client->session->value = std::move(session);
}

// Indian time on 2027-01-18 (a Monday) + `day_offset` days, in Unix seconds.
std::int64_t ist(int day_offset, int hour, int minute) {
  // 2027-01-18 00:00 IST is 2027-01-17T18:30Z.
  const std::int64_t midnight = foundation::time::unix_seconds(at("2027-01-17T18:30:00Z"));
  // For example ist(0, 9, 15) is midnight plus 33,300 seconds, 03:45 UTC. A negative day goes
  // back, so ist(-3, 0, 0) is the Friday before.
  return midnight + std::int64_t{day_offset} * 86'400 + hour * 3600 + minute * 60;
}

// Runs the backend over the fake Dhan with the six records of chart_catalog in place of the loaded
// catalog. fetch calls the history function directly, call goes through the router, and
// chart_bodies shows what reached Dhan, so a test can tell a new answer from a kept one by the
// count of requests.
class DhanCharts : public DhanFakeRig {
 public:
  void SetUp() override {
    auto started = start_over_fake();
    ASSERT_TRUE(started) << started.error();
    runtime__.emplace(std::move(*started));
    // The start goes on loading a catalog after it returns. Waiting for that to finish keeps the
    // load from replacing the test's records after install.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state().progress_mutex);
      return state().catalog_progress.value("stage", "") == "complete";
    }));
    install(chart_catalog());
  }
  void TearDown() override {
    // A test may have stopped the runtime itself and emptied the optional.
    if (runtime__) (void)stop(std::move(*runtime__));
  }
  const lib::DhanState& state() const { return *runtime__->state; }
  void install(std::vector<catalog::Instrument> records) const {
    install_catalog(state(), std::move(records));
  }

  // One second on between requests keeps the charts bucket (five a second) open.
  History fetch(std::string from, std::string to, std::uint32_t token, std::uint32_t interval,
                bool refresh = false) {
    monotonic_->advance(1s);
    // The call returns when the coroutine has ended, so a test that acts during the fetch has to
    // run it on another thread.
    return runtime_.block_on(history::dhan_fetch_chart_history(
        runtime__->state, std::move(from), std::move(to), token, interval, refresh));
  }
  // The chart requests Dhan has seen, in arrival order.
  struct ChartRequest {
    std::string path;
    json body;
  };
  // Filters the fake's record down to the two chart paths, so requests to other paths do not
  // disturb the counts. A body that is not JSON comes out as null.
  std::vector<ChartRequest> chart_bodies() {
    std::vector<ChartRequest> out;
    for (const auto& r : fake_.server().recorded_requests()) {
      const auto path = r.request.path();
      if (path != kChartsDailyPath && path != kChartsIntradayPath) continue;
      out.push_back({std::string(path), foundation::json::parse(r.request.body).value_or(json())});
    }
    return out;
  }
  std::size_t chart_requests() { return chart_bodies().size(); }

  struct Reply {
    int status = 0;
    json body;
  };
  // Sends a GET straight to the router, without a socket between the test and the backend. The
  // clock moves on a second here too, which counts toward the age of a kept answer.
  Reply call(std::string target) {
    monotonic_->advance(1s);
    foundation::net::Request request("GET", std::move(target));
    auto response = runtime_.block_on(runtime__->router(std::move(request)));
    auto parsed = foundation::json::parse(response.body);
    EXPECT_TRUE(parsed) << response.body;
    return Reply{response.status, parsed ? *parsed : json()};
  }
  static json error_body(std::string_view text) {
    return json{{"error", text}, {"success", false}};
  }

  std::optional<lib::DhanBrokerRuntime> runtime__;
};

// --- the readers alone

TEST(DhanCandleReader, EveryCheckAndItsText) {
  const json sample = fixture_json("charts_response.json");
  json corrected = sample;
  // The sample has one volume more than candles, so it is refused as it stands and serves as a
  // case; without the last volume it reads as five candles.
  corrected["volume"].erase(corrected["volume"].size() - 1);
  // The spoiled copies start from the corrected reply, or the uneven lengths could answer before
  // the check they are meant for.
  json text_value = corrected;
  text_value["close"][1] = "3751.25";
  json text_time = corrected;
  text_time["timestamp"][0] = "1328845020";
  json no_volume = corrected;
  no_volume.erase("volume");
  const json ok_row = reply_of({{1, 10, 12, 9, 11, 5}});
  const auto with = [](std::array<double, 6> row) { return reply_of({row}); };
  // A missing volume array is treated as one of the wrong length, while a missing timestamp array
  // has a text of its own. A timestamp must lie above 0 and at or below 32,503,680,000 seconds. An
  // open of 13 over a high of 12, or a low of 11 over an open of 10, fails the price check, and so
  // does a negative open or volume.
  const struct {
    json reply;
    std::string text;  // empty: reads
  } cases[] = {
      {sample, "Dhan candle arrays have inconsistent lengths"},
      {corrected, ""},
      {json::array(), "Dhan history timestamps missing"},
      {json{{"timestamp", "1"}}, "Dhan history timestamps missing"},
      {json::object(), "Dhan history timestamps missing"},
      {no_volume, "Dhan candle arrays have inconsistent lengths"},
      {text_value, "Invalid Dhan candle value"},
      {text_time, "Invalid Dhan candle value"},
      {with({0, 10, 12, 9, 11, 5}), "Invalid Dhan candle timestamp"},
      {with({-5, 10, 12, 9, 11, 5}), "Invalid Dhan candle timestamp"},
      {with({32'503'680'000.0, 10, 12, 9, 11, 5}), ""},
      {with({32'503'680'000.5, 10, 12, 9, 11, 5}), "Invalid Dhan candle timestamp"},
      {with({1, 10, 8, 9, 9, 5}), "Invalid Dhan candle OHLC values"},     // low above high
      {with({1, -1, 12, 0, 11, 5}), "Invalid Dhan candle OHLC values"},   // open below 0
      {with({1, 13, 12, 9, 11, 5}), "Invalid Dhan candle OHLC values"},   // open above high
      {with({1, 10, 12, 11, 11, 5}), "Invalid Dhan candle OHLC values"},  // low above open
      {with({1, 10, 12, 9, 11, -1}), "Invalid Dhan candle OHLC values"},  // volume below 0
      {ok_row, ""},
      {reply_of({}), ""},
  };
  for (const auto& c : cases) {
    auto read = history::dhan_parse_candles(c.reply);
    if (c.text.empty()) {
      EXPECT_TRUE(read.has_value()) << c.reply.dump() << " " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.reply.dump();
      EXPECT_EQ(read.error(), c.text) << c.reply.dump();
    }
  }
  // The first failing value decides.
  json first = reply_of({{0, 10, 12, 9, 11, 5}, {1, 10, 8, 9, 9, 5}});
  EXPECT_EQ(history::dhan_parse_candles(first).error(), "Invalid Dhan candle timestamp");

  const auto read = history::dhan_parse_candles(corrected).value();
  ASSERT_EQ(read.size(), 5u);
  // Seconds from Dhan become milliseconds: 1,328,845,020 gives 1,328,845,020,000. The last field,
  // the open interest, is null.
  EXPECT_EQ(read[0], (DhanCandle{1'328'845'020'000, 3750, 3750, 3750, 3750, 166, nullptr}));
  EXPECT_EQ(read[4].timestamp, 1'328'845'680'000);
  EXPECT_EQ(read[4].volume, 11262.0);
  EXPECT_EQ(broker_core::market::history_candle_json(read[1]),
            json::parse(R"({"close":3751.25,"high":3757.9,"low":3746.1,"oi":null,)"
                        R"("open":3757.85,"timestamp":1328845500000,"volume":53629.0})"));
}

TEST(DhanCandleReader, OpenInterestAsSentSortedAndTheFirstOfATimestampKept) {
  // Open interest belongs to the candle at the same place in the reply, so it has to move along
  // when the candles are sorted. The candle at 100 s was sent second and carries "8" to the front.
  // Timestamps are kept in milliseconds, so 300.5 and 300.9 stay two candles.
  json reply = reply_of({{300.5, 1, 1, 1, 1, 1}, {100, 2, 2, 2, 2, 2}, {300.9, 3, 3, 3, 3, 3}});
  reply["open_interest"] = json::array({7, "8"});  // shorter: the last candle has none
  const auto read = history::dhan_parse_candles(reply).value();
  EXPECT_EQ(times_of(read), (std::vector<std::int64_t>{100'000, 300'500, 300'900}));
  EXPECT_EQ(read[0].oi, json("8"));
  EXPECT_EQ(read[1].oi, json(7));
  EXPECT_TRUE(read[2].oi.is_null());
  // Open interest that is not an array is treated as absent, without an error.
  reply["open_interest"] = "none";
  EXPECT_TRUE(history::dhan_parse_candles(reply).value()[0].oi.is_null());

  json same = reply_of({{100, 1, 1, 1, 1, 1}, {100, 2, 2, 2, 2, 2}});
  const auto kept = history::dhan_parse_candles(same).value();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].open, 1.0);
}

TEST(DhanCandleMerge, BucketsCountFromNineFifteenIndianTime) {
  const auto candle = [](std::int64_t seconds, double o, double h, double l, double c, double v,
                         json oi) {
    return DhanCandle{seconds * 1000, o, h, l, c, v, std::move(oi)};
  };
  const std::vector<DhanCandle> fifteen{
      candle(ist(0, 8, 55), 5, 6, 4, 5, 1, 1),         candle(ist(0, 9, 15), 10, 12, 9, 11, 1, 2),
      candle(ist(0, 9, 30), 11, 15, 10, 14, 2, 3),     candle(ist(0, 9, 45), 14, 14, 8, 9, 3, 4),
      candle(ist(0, 10, 0), 9, 10, 9, 10, 4, nullptr), candle(ist(1, 9, 15), 20, 21, 19, 20, 5, 6),
  };
  // Buckets of 30 minutes run both ways from 09:15, so 08:55 falls into the one at 08:45. A bucket
  // takes the first open, the highest high, the lowest low, the last close and the summed volume:
  // 09:15 and 09:30 give 10, 15, 9, 14 and 3. Open interest is that of the last candle, even when
  // it is null, as in the bucket at 09:45.
  const auto thirty = broker_core::market::aggregate_history_candles(fifteen, 30);
  ASSERT_EQ(thirty.size(), 4u);
  EXPECT_EQ(thirty[0], candle(ist(0, 8, 45), 5, 6, 4, 5, 1, 1));
  EXPECT_EQ(thirty[1], candle(ist(0, 9, 15), 10, 15, 9, 14, 3, 3));
  EXPECT_EQ(thirty[2], candle(ist(0, 9, 45), 14, 14, 8, 10, 7, nullptr));
  EXPECT_EQ(thirty[3], candle(ist(1, 9, 15), 20, 21, 19, 20, 5, 6));
  // 1 and 1440 come back as they are.
  EXPECT_EQ(broker_core::market::aggregate_history_candles(fifteen, 1), fifteen);
  EXPECT_EQ(broker_core::market::aggregate_history_candles(fifteen, 1440), fifteen);
  // A sum that is not finite is written as null.
  const double big = std::numeric_limits<double>::max();
  // Two volumes of the largest double add up to infinity, which JSON cannot hold.
  const auto summed = broker_core::market::aggregate_history_candles(
      {candle(ist(0, 9, 15), 1, 1, 1, 1, big, 0), candle(ist(0, 9, 16), 1, 1, 1, 1, big, 0)}, 2);
  ASSERT_EQ(summed.size(), 1u);
  EXPECT_TRUE(broker_core::market::history_candle_json(summed[0])["volume"].is_null());
}

TEST(DhanCandleMerge, TheBrokerIntervalOfEveryRequestedOne) {
  // The second number is the interval asked of Dhan, from which the requested one is merged: 30
  // minutes come from two candles of 15, 240 from four of 60. The last five are refused even where
  // a merge would fit, such as 45 from three of 15.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {1, 1},   {2, 1},   {3, 1},   {5, 5},     {10, 5},    {15, 15},
      {25, 25}, {30, 15}, {60, 60}, {120, 60},  {240, 60},  {1440, 1440},
      {0, {}},  {4, {}},  {45, {}}, {1439, {}}, {2880, {}},
  };
  for (const auto& [requested, broker] : cases) {
    EXPECT_EQ(history::dhan_broker_interval(requested), broker) << requested;
  }
}

TEST(DhanChartRequest, OurDailyBodyIsDhansPublishedOne) {
  EXPECT_EQ(history::dhan_chart_request_body(equity_record(), 1440, "2022-01-08", "2022-02-08"),
            fixture_json("charts_historical_request.json"));
  // The house date reader, as every chart date of this program, takes a one-digit month or day.
  EXPECT_EQ(history::dhan_chart_date_error("2022-1-8"), std::nullopt);
  EXPECT_EQ(history::dhan_chart_date_error("2022-01-08"), std::nullopt);
  for (std::string_view bad :
       {"", "2022-13-08", "2022-01-08 ", "2022-01-08T00:00", "2022-02-30", "08-01-2022"}) {
    EXPECT_EQ(history::dhan_chart_date_error(bad), "Expected YYYY-MM-DD chart date") << bad;
  }
}

// --- the fetch against the fake

TEST_F(DhanCharts, ChecksRunInOrderBeforeAnythingIsSent) {
  // A row may carry later mistakes as well, so the text tells which check came first: instrument,
  // dates, range, interval. From 2026-01-01 to 2027-01-03 is 367 days, one too many, while equal
  // dates are in order.
  const struct {
    std::string from, to;
    std::uint32_t token, interval;
    std::string text;
  } cases[] = {
      {"bad", "bad", 999, 7, "Dhan instrument is absent from the current catalog"},
      {"2027-13-05", "2027-01-10", kCall, 7, "Expected YYYY-MM-DD chart date"},
      {"2027-01-05", "2027-01-10x", kCall, 7, "Expected YYYY-MM-DD chart date"},
      {"2027-01-10", "2027-01-05", kCall, 7, "Chart range must be ordered and at most 366 days"},
      {"2026-01-01", "2027-01-03", kCall, 7, "Chart range must be ordered and at most 366 days"},
      {"2027-01-05", "2027-01-05", kCall, 7, "Unsupported Dhan chart interval"},
      {"2027-01-05", "2027-01-05", kCall, 0, "Unsupported Dhan chart interval"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.from, c.to, c.token, c.interval);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.text);
  }
  EXPECT_EQ(chart_requests(), 0u);
  // The session comes first of all.
  runtime_.block_on(place_session(state().client, std::nullopt));
  EXPECT_EQ(fetch("bad", "bad", 999, 7).error(),
            "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");
}

TEST_F(DhanCharts, LongRangesGoInChunksWithDhansBodies) {
  // 366 days daily: one chunk of 366 days, then one of a day.
  ASSERT_TRUE(fetch("2026-01-01", "2027-01-02", kReliance, 1440).has_value());
  // 107 days of five-minute option candles: 90 days, then 17.
  auto intraday = fetch("2026-10-01", "2027-01-15", kCall, 10);
  ASSERT_TRUE(intraday.has_value()) << intraday.error();
  const auto requests = chart_bodies();
  ASSERT_EQ(requests.size(), 4u);
  // The end date sent is the day after the one asked for, since 2027-01-02 goes out as 2027-01-03,
  // and a chunk starts on the date where the one before it ended. Of the two bodies only the
  // intraday one has an interval and only the daily one an expiryCode. Open interest is asked for
  // the option and not for the share.
  const json daily = {{"securityId", "1333"},
                      {"exchangeSegment", "NSE_EQ"},
                      {"instrument", "EQUITY"},
                      {"expiryCode", 0},
                      {"oi", false}};
  const json minute = {{"securityId", "35000"},
                       {"exchangeSegment", "NSE_FNO"},
                       {"instrument", "OPTIDX"},
                       {"interval", "5"},
                       {"oi", true}};
  const auto with_dates = [](json body, std::string from, std::string to) {
    body["fromDate"] = std::move(from);
    body["toDate"] = std::move(to);
    return body;
  };
  EXPECT_EQ(requests[0].path, kChartsDailyPath);
  EXPECT_EQ(requests[0].body, with_dates(daily, "2026-01-01", "2027-01-02"));
  EXPECT_EQ(requests[1].body, with_dates(daily, "2027-01-02", "2027-01-03"));
  EXPECT_EQ(requests[2].path, kChartsIntradayPath);
  EXPECT_EQ(requests[2].body, with_dates(minute, "2026-10-01 00:00:00", "2026-12-30 00:00:00"));
  EXPECT_EQ(requests[3].body, with_dates(minute, "2026-12-30 00:00:00", "2027-01-16 00:00:00"));
  // Ten-minute candles of both chunks, ascending, every one on a 09:15 bucket.
  const auto& candles = *intraday;
  ASSERT_FALSE(candles.empty());
  for (std::size_t i = 0; i < candles.size(); ++i) {
    if (i > 0) EXPECT_LT(candles[i - 1].timestamp, candles[i].timestamp);
    // 13,500,000 ms is 03:45 UTC, which is 09:15 in India, and 600,000 ms is ten minutes.
    EXPECT_EQ((candles[i].timestamp - 13'500'000) % 600'000, 0);
  }
  EXPECT_GE(candles.back().timestamp, foundation::time::unix_millis(at("2027-01-15T00:00:00Z")));
}

TEST_F(DhanCharts, CandlesOfChunksAreSortedAndTheFirstOfATimestampKept) {
  // The two replies answer the two chunks in turn. Both hold a candle at 200 s, with prices 1 and
  // 2, so the open tells which was kept, and the times are out of order both inside a reply and
  // across them.
  fake_.enqueue_rest(
      "POST", "/charts/intraday",
      FakeReply::json(reply_of({{300, 1, 1, 1, 1, 1}, {200, 1, 1, 1, 1, 1}}).dump()));
  fake_.enqueue_rest("POST", "/charts/intraday",
                     FakeReply::json(reply_of({{200, 2, 2, 2, 2, 2}, {50, 2, 2, 2, 2, 2}}).dump()));
  auto got = fetch("2026-10-01", "2027-01-15", kCall, 1);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(times_of(*got), (std::vector<std::int64_t>{50'000, 200'000, 300'000}));
  EXPECT_EQ((*got)[1].open, 1.0);
}

TEST_F(DhanCharts, EverySupportedIntervalFromDhansOwn) {
  // The date stays the same, so the request counted for each interval shows that answers are kept
  // by requested interval: 2 and 3 minutes are both built from Dhan's one-minute candles, yet the
  // second asks again.
  for (std::uint32_t interval : {1u, 2u, 3u, 5u, 10u, 15u, 25u, 30u, 60u, 120u, 240u, 1440u}) {
    const std::size_t before = chart_requests();
    auto got = fetch("2027-01-18", "2027-01-18", kNifty, interval);
    ASSERT_TRUE(got.has_value()) << interval << " " << got.error();
    ASSERT_EQ(chart_requests(), before + 1);
    const auto body = chart_bodies().back().body;
    const auto broker = *history::dhan_broker_interval(interval);
    if (interval == 1440) {
      EXPECT_EQ(got->size(), 1u);
      EXPECT_FALSE(body.contains("interval"));
      continue;
    }
    EXPECT_EQ(body["interval"], std::to_string(broker));
    // 09:15 to 15:30 Indian time in buckets of the interval, the last one maybe partial.
    const std::size_t expected = (375 + interval - 1) / interval;
    // The 375 minutes are rounded up to whole buckets: 60 gives 7 candles with the last one of 15
    // minutes, 240 gives 2.
    EXPECT_EQ(got->size(), expected) << interval;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].timestamp, (ist(0, 9, 15) + std::int64_t{interval} * 60 * i) * 1000)
          << interval;
    }
  }
}

TEST_F(DhanCharts, AnswersAreKeptSixtySecondsAndFreshAsksAgain) {
  auto first = fetch("2027-01-18", "2027-01-18", kCall, 5);
  ASSERT_TRUE(first.has_value());
  // The counter tells where an answer came from: it stands still for a kept answer and grows by
  // one for a one-chunk request to Dhan.
  EXPECT_EQ(chart_requests(), 1u);
  EXPECT_EQ(fetch("2027-01-18", "2027-01-18", kCall, 5).value(), *first);
  EXPECT_EQ(chart_requests(), 1u);
  // Another interval, date or token is another answer.
  (void)fetch("2027-01-18", "2027-01-18", kCall, 10);
  (void)fetch("2027-01-18", "2027-01-19", kCall, 5);
  EXPECT_EQ(chart_requests(), 3u);
  // Fresh asks Dhan and stores what it got.
  (void)fetch("2027-01-18", "2027-01-18", kCall, 5, true);
  EXPECT_EQ(chart_requests(), 4u);
  // Stored at t (the fresh one); fetch() moves a second on each time.
  monotonic_->advance(57s);  // t + 58 s at the next fetch
  (void)fetch("2027-01-18", "2027-01-18", kCall, 5);
  EXPECT_EQ(chart_requests(), 4u);
  monotonic_->advance(1s);  // t + 60 s: expired
  (void)fetch("2027-01-18", "2027-01-18", kCall, 5);
  EXPECT_EQ(chart_requests(), 5u);
  // A new login is a new generation: the answer of the old one is not used.
  ASSERT_TRUE(runtime_.block_on(client::dhan_login(state().client)).has_value());
  (void)fetch("2027-01-18", "2027-01-18", kCall, 5);
  EXPECT_EQ(chart_requests(), 6u);
  // An empty answer is an answer like any other.
  fake_.enqueue_rest("POST", "/charts/intraday", FakeReply::json(reply_of({}).dump()));
  // One reply was queued and the count grows by one, so the second of these calls was served from
  // the kept empty list.
  EXPECT_TRUE(fetch("2027-01-20", "2027-01-20", kCall, 5).value().empty());
  EXPECT_TRUE(fetch("2027-01-20", "2027-01-20", kCall, 5).value().empty());
  EXPECT_EQ(chart_requests(), 7u);
}

TEST_F(DhanCharts, ANewLoginOrACatalogChangeDuringASlowAnswerRefusesIt) {
  // The sender holds the session's read lock until Dhan's answer is judged, so a login during the
  // answer stores its session the moment the answer is in, before the fetch looks again.
  const auto login = [&] {
    // The login needs the write lock and so cannot end while the fetch waits for Dhan, which is
    // why it runs on a thread that the caller joins after opening the gate. A new profile check is
    // the sign that it is close to that lock.
    const std::size_t profiles = fake_.profile_checks();
    auto signing_in = std::make_shared<std::thread>(
        [&] { EXPECT_TRUE(runtime_.block_on(client::dhan_login(state().client)).has_value()); });
    EXPECT_TRUE(eventually([&] { return fake_.profile_checks() > profiles; }));
    // From the profile's answer to the wait for the write lock is a few steps without I/O.
    std::this_thread::sleep_for(100ms);
    return signing_in;
  };
  // Builds a step that puts in a whole new catalog with the 35000 call changed. It returns an
  // empty pointer so that it has the type of the login step, with no thread to join.
  const auto replace = [&](std::function<void(catalog::Instrument&)> change) {
    return [this, change] {
      auto records = chart_catalog();
      change(records[1]);
      install(std::move(records));
      return std::shared_ptr<std::thread>();
    };
  };
  const struct {
    std::function<std::shared_ptr<std::thread>()> meanwhile;
    std::string text;
  } cases[] = {
      {login, "Dhan session changed during chart request"},
      {replace([](catalog::Instrument& in) { in.symbol = "NIFTY-RENAMED"; }),
       "Dhan chart instrument changed during history request"},
      {replace([](catalog::Instrument& in) { in.expiry = "2027-02-25"; }),
       "Dhan chart instrument changed during history request"},
      {replace([](catalog::Instrument& in) { in.expiry.reset(); }),
       "Dhan chart instrument changed during history request"},
  };
  int day = 18;
  for (const auto& c : cases) {
    // A day of its own for each case: what an earlier case stored is not in the way.
    const std::string date = "2027-01-" + std::to_string(day++);
    install(chart_catalog());
    auto gate = std::make_shared<FakeGate>();
    fake_.charts().hold(gate);
    const std::size_t before = chart_requests();
    History got;
    // The fetch blocks until the gate opens, so it runs on a thread of its own while the test
    // changes the state.
    std::thread slow([&] { got = fetch(date, date, kCall, 5); });
    const bool held = gate->wait_for_held(1, 5000ms);
    auto other = held ? c.meanwhile() : nullptr;
    // The gate is opened and both threads are joined before the first ASSERT: returning early with
    // a joinable std::thread would end the program, and a closed gate would keep join waiting.
    gate->open();
    slow.join();
    if (other) other->join();
    fake_.charts().hold(nullptr);
    ASSERT_TRUE(held) << c.text;
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.text);
    // Nothing was stored: the next request asks Dhan.
    install(chart_catalog());
    ASSERT_TRUE(fetch(date, date, kCall, 5).has_value());
    // One request for the refused answer and one for this fetch; a stored answer would have left
    // the count at one more.
    EXPECT_EQ(chart_requests(), before + 2);
  }
}

TEST_F(DhanCharts, DhansSpoiledRepliesGetTheirTextsAndNothingIsStored) {
  const std::pair<ChartFault, std::string> cases[] = {
      {ChartFault::UnequalLengths, "Dhan candle arrays have inconsistent lengths"},
      {ChartFault::TextValue, "Invalid Dhan candle value"},
      {ChartFault::PricesOutOfOrder, "Invalid Dhan candle OHLC values"},
      {ChartFault::TimestampOutOfRange, "Invalid Dhan candle timestamp"},
  };
  for (const auto& [fault, text] : cases) {
    fake_.charts().set_fault(fault);
    auto got = fetch("2027-01-18", "2027-01-18", kCall, 5);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), text);
  }
  // Candles in descending time are sound: they come back ascending.
  fake_.charts().set_fault(ChartFault::TimestampsReversed);
  auto reversed = fetch("2027-01-18", "2027-01-18", kCall, 5);
  ASSERT_TRUE(reversed.has_value()) << reversed.error();
  EXPECT_TRUE(std::ranges::is_sorted(times_of(*reversed)));
  EXPECT_EQ(reversed->size(), 75u);
  // A failure in the second chunk drops the first chunk's candles too; the sender's text stands.
  fake_.charts().set_fault(ChartFault::None);
  // The queued replies go to the chunks in order, so the first chunk succeeds and the second gets
  // the 400.
  fake_.enqueue_rest("POST", "/charts/intraday", FakeReply::json(reply_of({}).dump()));
  fake_.enqueue_rest("POST", "/charts/intraday",
                     testing::fakes::dhan::FakeDhan::error_reply(400, "DH-905", "bad range"));
  EXPECT_EQ(fetch("2026-10-01", "2027-01-15", kCall, 5).error(),
            "Dhan API rejected request (400): bad range");
  const std::size_t before = chart_requests();
  EXPECT_TRUE(fetch("2026-10-01", "2027-01-15", kCall, 5).has_value());
  // Both chunks are asked for again, as the good first chunk was not kept by itself.
  EXPECT_EQ(chart_requests(), before + 2);
}

TEST_F(DhanCharts, RandomRepliesGiveCandlesOrATextNeverACrash) {
  const std::set<std::string> texts{"Dhan history timestamps missing",
                                    "Dhan candle arrays have inconsistent lengths",
                                    "Invalid Dhan candle value", "Invalid Dhan candle timestamp",
                                    "Invalid Dhan candle OHLC values"};
  fake_.charts().set_random_faults(20261219);
  std::size_t sound = 0;
  for (int i = 0; i < 60; ++i) {
    // The interval alternates between 1 and 30, which covers both plain and merged candles, and
    // refresh is set because a kept answer would stop the replies from varying.
    auto got = fetch("2027-01-18", "2027-01-19", kCall, 1 + (i % 2) * 29, true);
    if (got) {
      ++sound;
      EXPECT_TRUE(std::ranges::is_sorted(times_of(*got)));
    } else {
      EXPECT_TRUE(texts.contains(got.error())) << got.error();
    }
  }
  // Both outcomes must occur, or the loop would have tested only one of the two branches.
  EXPECT_GT(sound, 0u);
  EXPECT_LT(sound, 60u);
}

// --- the routes

TEST_F(DhanCharts, TheCandleRouteReadsItsParameters) {
  // A plus sign before the token is accepted, as for security IDs in the CSV, and Dhan is still
  // asked for 13.
  const auto ok = call(
      "/api/market/chart/ohlc/+13?interval=5&start_date=2027-01-18"
      "&end_date=2027-01-18");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(ok.body["data"].size(), 75u);
  EXPECT_EQ(ok.body["success"], true);
  const json& first = ok.body["data"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // nlohmann::json keeps the keys of an object sorted, so the list is alphabetical whatever order
  // the code fills them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"close", "high", "low", "oi", "open", "timestamp",
                                            "volume"}));
  EXPECT_EQ(first["timestamp"], ist(0, 9, 15) * 1000);
  EXPECT_EQ(chart_bodies().back().body["securityId"], "13");
  // The last segment is the token; no interval means 1; "TRUE" is not fresh.
  const std::size_t before = chart_requests();
  EXPECT_EQ(call("/api/market/chart/ohlc/12/13?start_date=2027-01-18&end_date=2027-01-18")
                .body["data"]
                .size(),
            375u);
  EXPECT_EQ(
      call("/api/market/chart/ohlc/13?start_date=2027-01-18&end_date=2027-01-18&fresh=TRUE").status,
      200);
  // The last two requests name the same token, dates and interval, so the second is served from
  // the kept answer: one new request, not two.
  EXPECT_EQ(chart_requests(), before + 1);
  EXPECT_EQ(
      call("/api/market/chart/ohlc/13?start_date=2027-01-18&end_date=2027-01-18&fresh=true").status,
      200);
  EXPECT_EQ(chart_requests(), before + 2);

  // The targets without dates show the order: an unreadable token, an unreadable interval and an
  // unknown instrument are reported before the missing dates. An empty interval is refused, though
  // leaving the parameter out means 1. An interval of 7 can be read but is not one that Dhan's
  // candles are merged into.
  const std::pair<std::string, std::string> refused[] = {
      {"/api/market/chart/ohlc/abc", "Invalid chart instrument"},
      {"/api/market/chart/ohlc/", "Invalid chart instrument"},
      {"/api/market/chart/ohlc/4294967296", "Invalid chart instrument"},
      {"/api/market/chart/ohlc/13?interval=5m", "Invalid candle interval"},
      {"/api/market/chart/ohlc/13?interval=", "Invalid candle interval"},
      {"/api/market/chart/ohlc/999?interval=5",
       "Dhan instrument is absent from the current catalog"},
      {"/api/market/chart/ohlc/13", "Expected YYYY-MM-DD chart date"},
      {"/api/market/chart/ohlc/13?interval=7&start_date=2027-01-18&end_date=2027-01-18",
       "Unsupported Dhan chart interval"},
  };
  for (const auto& [target, text] : refused) {
    const auto got = call(target);
    EXPECT_EQ(got.status, 400) << target;
    EXPECT_EQ(got.body, error_body(text)) << target;
  }
}

TEST_F(DhanCharts, TicksAndTheStraddleRecordedMomentsBeforeAreInTheReplies) {
  {
    // The subscription names the chain whose straddle is read back further down. The mutex is
    // released at the end of the block, before anything is published.
    std::lock_guard lock(state().subscriptions_mutex);
    state().subscriptions = {json{{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}}};
  }
  const auto tick = [](std::uint32_t token, double price) {
    broker_core::market::Tick t;
    t.instrument_token = token;
    t.last_price = price;
    t.tradable = token != kNifty;
    t.last_trade_time = 1'800'000'000;
    return t;
  };
  // The clock moves on between the prices, so the three ticks get different wall times.
  for (double price : {100.0, 101.0, 102.5}) {
    market::dhan_publish_ticks(state(), tick(kCall, price));
    clock_->advance(1s);
  }
  // The index at 23040 is 40 from strike 23000 and 60 from 23100, so the straddle is that of
  // 23000: the newest call price 102.5 plus the put at 60 gives 162.5. The price of the 23100 call
  // must not enter it.
  market::dhan_publish_ticks(state(), tick(kNifty, 23040.0));
  market::dhan_publish_ticks(state(), tick(kPut, 60.0));
  market::dhan_publish_ticks(state(), tick(kCallUp, 50.0));
  market::dhan_publish_chain_analytics(state());

  // No wait: the route's flush makes the newest records readable.
  const auto ticks = call("/api/market/chart/ticks/" + std::to_string(kCall));
  ASSERT_EQ(ticks.status, 200) << ticks.body.dump();
  ASSERT_EQ(ticks.body["data"].size(), 3u);
  EXPECT_EQ(ticks.body["data"][0]["price"], 100.0);
  EXPECT_EQ(ticks.body["data"][2]["price"], 102.5);
  EXPECT_EQ(ticks.body["success"], true);
  EXPECT_EQ(
      call("/api/market/chart/ticks/" + std::to_string(kCall) + "?date=2027-01-19").body["data"],
      json::array());

  const auto straddle =
      call("/api/market/atm-straddle/history?underlying=NIFTY&expiry=2027-01-28&date=2027-01-20");
  ASSERT_EQ(straddle.status, 200) << straddle.body.dump();
  ASSERT_EQ(straddle.body["points"].size(), 1u);
  EXPECT_EQ(straddle.body["points"][0]["value"], 162.5);
  EXPECT_EQ(straddle.body["points"][0]["underlying"], "NIFTY");
  // Without a query: the key ":" on today's date; "/ticks/<n>/history" is the straddle form.
  EXPECT_EQ(call("/api/market/atm-straddle/history").body,
            (json{{"points", json::array()}, {"success", true}}));
  EXPECT_EQ(call("/api/market/chart/ticks/5/history?underlying=NIFTY&expiry=2027-01-28")
                .body["points"]
                .size(),
            1u);

  const std::pair<std::string, std::string> refused[] = {
      {"/api/market/chart/ticks/x", "Invalid chart token"},
      {"/api/market/chart/ticks/999", "Dhan instrument is absent from the current catalog"},
      {"/api/market/chart/ticks/13?date=20-01-2027", "Expected YYYY-MM-DD date"},
      {"/api/market/atm-straddle/history?date=bad", "Expected YYYY-MM-DD date"},
  };
  for (const auto& [target, text] : refused) {
    const auto got = call(target);
    EXPECT_EQ(got.status, 400) << target;
    EXPECT_EQ(got.body, error_body(text)) << target;
  }
}

TEST_F(DhanCharts, AfterAnOverflowBothRecordedRoutesRefuse) {
  const auto& recorder = *state().chart_recorder;
  broker_core::charts::ChartRecord record;
  record.kind = broker_core::charts::kChartKindTick;
  record.record_key = "k";
  record.payload = json::object();
  // Records are pushed in until the store reports incomplete history. The bound of ten million
  // ends the loop if that does not happen, and the assertion below then fails.
  for (int i = 0; i < 10'000'000 && !recorder.store.history_incomplete(); ++i) {
    record.ts = 1'800'000'000'000 + i;
    broker_core::charts::record_chart_event(recorder, record);
  }
  ASSERT_TRUE(recorder.store.history_incomplete());
  // The records were filed under the key k, which neither route asks for, so the refusal applies
  // to the store as a whole.
  for (const std::string target : {"/api/market/chart/ticks/" + std::to_string(kCall),
                                   std::string("/api/market/atm-straddle/history")}) {
    const auto got = call(target);
    EXPECT_EQ(got.status, 400) << target;
    EXPECT_EQ(got.body, error_body("Chart recording incomplete")) << target;
  }
}

TEST_F(DhanCharts, OnceTheRecorderHasEndedTheFlushAnswersChannelClosed) {
  // Copies are taken first because stop consumes the runtime. Holding the state keeps it alive
  // while the router is called afterwards.
  auto router = runtime__->router;
  auto kept = runtime__->state;
  (void)stop(std::move(*runtime__));
  runtime__.reset();
  for (const std::string target : {"/api/market/chart/ticks/" + std::to_string(kCall),
                                   std::string("/api/market/atm-straddle/history")}) {
    // The helper call reads the router from runtime__, which is empty now, so the copy is called
    // directly.
    auto response = runtime_.block_on(router(foundation::net::Request("GET", target)));
    EXPECT_EQ(response.status, 400) << target;
    EXPECT_EQ(foundation::json::parse(response.body).value(), error_body("channel closed"));
  }
}

TEST_F(DhanCharts, TheCprOfTheLastDailyCandleOfThePreviousTwoWeeks) {
  // Two candles, for Friday the 15th and Tuesday the 19th, with clearly different prices, so the
  // result shows which was used.
  fake_.enqueue_rest(
      "POST", "/charts/historical",
      FakeReply::json(reply_of({{static_cast<double>(ist(-3, 0, 0)), 50, 60, 40, 55, 1},
                                {static_cast<double>(ist(1, 0, 0)), 95, 110, 90, 100, 1}})
                          .dump()));
  const auto got = call("/api/market/cpr/NIFTY");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // The candle of the 19th has high 110, low 90 and close 100. The pivot is their mean, 100; r1 =
  // 2 * 100 - 90 = 110, s1 = 2 * 100 - 110 = 90, and r2 and s2 lie the range of 20 from the pivot.
  // bc is the middle of high and low, also 100.
  EXPECT_EQ(got.body, (json{{"cpr",
                             {{"bc", 100.0},
                              {"pp", 100.0},
                              {"r1", 110.0},
                              {"r2", 120.0},
                              {"r3", 130.0},
                              {"s1", 90.0},
                              {"s2", 80.0},
                              {"s3", 70.0},
                              {"tc", 100.0}}},
                            {"success", true}}));
  // Today is 2027-01-20 in India: the fortnight before it, daily, for the index.
  const auto request = chart_bodies();
  ASSERT_FALSE(request.empty());
  // toDate is the day after the last one covered, so today's unfinished candle is not asked for.
  EXPECT_EQ(request.back().body, (json{{"securityId", "13"},
                                       {"exchangeSegment", "IDX_I"},
                                       {"instrument", "INDEX"},
                                       {"expiryCode", 0},
                                       {"oi", false},
                                       {"fromDate", "2027-01-06"},
                                       {"toDate", "2027-01-20"}}));
  // The answer is kept like every other: the next CPR asks nobody.
  EXPECT_EQ(call("/api/market/cpr/NIFTY").body, got.body);
  EXPECT_EQ(chart_bodies().size(), request.size());

  for (const std::string target :
       {"/api/market/cpr/", "/api/market/cpr/BANKNIFTY", "/api/market/cpr/HDFCBANK"}) {
    EXPECT_EQ(call(target).body, error_body("CPR index absent from Dhan catalog")) << target;
  }
  // A new login: no candles at all gives a null CPR.
  ASSERT_TRUE(runtime_.block_on(client::dhan_login(state().client)).has_value());
  // The kept candles belong to the earlier login, so the queued empty reply is really asked for.
  // No candles is a success with a null value, not an error.
  fake_.enqueue_rest("POST", "/charts/historical", FakeReply::json(reply_of({}).dump()));
  EXPECT_EQ(call("/api/market/cpr/NIFTY").body, (json{{"cpr", nullptr}, {"success", true}}));
  // Dhan's texts come through.
  ASSERT_TRUE(runtime_.block_on(client::dhan_login(state().client)).has_value());
  // The login above is needed again, because the empty answer just received would otherwise still
  // be served.
  fake_.charts().set_fault(ChartFault::UnequalLengths);
  EXPECT_EQ(call("/api/market/cpr/NIFTY").body,
            error_body("Dhan candle arrays have inconsistent lengths"));
}

}  // namespace
}  // namespace dhan_backend::tests
