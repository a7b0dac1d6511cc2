// The historical candle request against the fake Kotak over loopback sockets, and its readers.
#include "revud-iri-diradad/src/kotak/rest/historical.h"

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>

namespace {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace fakes = testing::fakes;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::kotak;
using fakes::FakeReply;
using fakes::kotak::FakeKotak;
using fakes::kotak::FakeKotakHistory;
using fakes::kotak::history_reply;
using fakes::kotak::history_row;
using nlohmann::json;

using Candles = std::expected<std::vector<KotakCandle>, KotakError>;

// Runs the real REST client against a fake Kotak. The client is built on the shared session cell,
// so a session stored later through set_base() applies to the next fetch without a new client. The
// fake history is attached to the fake Kotak and therefore has to be declared after it.
class HistoricalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = new_kotak_session_cell();
    set_base(kotak.base_url());
    auto c = kotak_build_rest_client(session, KotakTimeouts{5s, 5s, 5s});
    ASSERT_TRUE(c);
    client = std::move(*c);
  }

  // Replaces the whole session, not just its URL, so key and token are filled in again each time.
  // The store is asynchronous and is waited for, so a following fetch() sees the new base.
  void set_base(std::string base) {
    KotakSession s;
    s.consumer_key = kotak.account().consumer_key;
    s.token = "trade-token-1";
    s.base_url = std::move(base);
    runtime.block_on(session->store(s));
  }

  // Runs the asynchronous request to its end on the fixture's runtime. The defaults form a valid
  // request, so tests about replies can call it without arguments.
  Candles fetch(std::string symbol = "nse_cm|Nifty 50", ftime::Date from = {2025, 1, 1},
                ftime::Date to = {2025, 1, 6}, std::string interval = "5min") {
    return runtime.block_on(
        kotak_fetch_historical_candles(client, std::move(symbol), from, to, std::move(interval)));
  }

  // The candles of one scripted reply.
  Candles fetch_reply(const json& body) {
    // The reply has to be in place before the request goes out.
    history.set_reply(body);
    return fetch();
  }

  rt::Runtime runtime{2};
  FakeKotak kotak;
  FakeKotakHistory history{kotak};
  SharedKotakSession session;
  KotakRestClient client;
};

KotakCandle candle(std::int64_t t, double o, double h, double l, double c, double v) {
  return KotakCandle{t, o, h, l, c, v};
}

TEST_F(HistoricalTest, SendsTheFourQueryKeysInOrderToTheSessionBaseUrl) {
  history.set_candles(json::array({history_row("2025-01-02T09:15:00+05:30", 1, 2, 0.5, 1.5, 100)}));
  auto got = fetch("nse_cm|Nifty 50", {2025, 1, 1}, {2025, 1, 6}, "5min");
  ASSERT_TRUE(got) << kotak_error_debug(got.error());
  auto calls = history.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The query is form-encoded: "|" turns into %7C and the space into "+". The raw target is
  // compared to fix the order of the keys, and the decoded pairs below to show that the values
  // survive.
  EXPECT_EQ(calls[0].target,
            "/market-data/1.0/historical/details"
            "?neosymbol=nse_cm%7CNifty+50&fromdate=2025-01-01&todate=2025-01-06&interval=5min");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"neosymbol", "nse_cm|Nifty 50"},
                                                                  {"fromdate", "2025-01-01"},
                                                                  {"todate", "2025-01-06"},
                                                                  {"interval", "5min"}};
  EXPECT_EQ(calls[0].pairs, pairs);
  // The header carries the bare consumer key, without a scheme word, and not the trade token that
  // the session also holds.
  EXPECT_EQ(calls[0].headers.get("authorization"), kotak.account().consumer_key);
  EXPECT_EQ(calls[0].headers.get("accept"), "application/json");
}

TEST_F(HistoricalTest, TrailingSlashesOfTheBaseUrlLeaveOneSlashBeforeMarketData) {
  for (const std::string tail : {"/", "//"}) {
    set_base(kotak.base_url() + tail);
    ASSERT_TRUE(fetch()) << tail;
    auto calls = history.calls();
    ASSERT_FALSE(calls.empty());
    // Calls pile up over the loop, so the last one belongs to the current base URL.
    EXPECT_TRUE(calls.back().target.starts_with("/market-data/1.0/historical/details?"))
        << calls.back().target;
  }
}

TEST_F(HistoricalTest, WithoutABaseUrlOrWithABadOneNothingIsSent) {
  // An empty base counts as a session problem and gives an auth error, whereas the unparsable URL
  // below gives one of kind Kotak.
  set_base("");
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), KotakError::auth("Kotak session has no market-data base URL"));
  EXPECT_EQ(kotak_error_display(got.error()),
            "authentication error: Kotak session has no market-data base URL");

  set_base("not a url");
  got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), KotakError::Kind::Kotak);
  // Only the prefix is fixed; the reason after it comes from parsing the URL.
  EXPECT_TRUE(got.error().text().starts_with("invalid historical data URL: "))
      << got.error().text();
  EXPECT_TRUE(history.calls().empty());
}

TEST_F(HistoricalTest, StatusMustBeSuccessInAnyLetterCase) {
  const json rows = json::array({history_row("2025-01-02T09:15:00+05:30", 1, 2, 0.5, 1.5, 100)});
  struct Case {
    json body;
    std::optional<std::string> error;  // none: accepted
  };
  // A reply passes only with the text "success" in any letter case; a missing status or the
  // boolean true fails even when the candles are good. The error takes fault.message if that is a
  // string, and falls back to the general text when the message is a number or the fault is not an
  // object.
  const Case cases[] = {
      {history_reply(rows, "success"), std::nullopt},
      {history_reply(rows, "SUCCESS"), std::nullopt},
      {history_reply(rows, "Success"), std::nullopt},
      {history_reply(rows, "ok"), "historical candle request failed"},
      {history_reply(rows, "successful"), "historical candle request failed"},
      {{{"data", {{"candles", rows}}}}, "historical candle request failed"},
      {{{"data", {{"candles", rows}}}, {"status", true}}, "historical candle request failed"},
      {{{"data", {{"candles", rows}}}, {"fault", {{"message", "Invalid neosymbol"}}}},
       "Invalid neosymbol"},
      {{{"fault", {{"message", "Data not available"}}}, {"status", "ok"}}, "Data not available"},
      {{{"fault", {{"message", 7}}}, {"status", "ok"}}, "historical candle request failed"},
      {{{"fault", "down"}}, "historical candle request failed"},
  };
  for (const auto& c : cases) {
    auto got = fetch_reply(c.body);
    const std::string shown = foundation::json::write(c.body);
    if (!c.error) {
      ASSERT_TRUE(got) << shown << " " << kotak_error_debug(got.error());
      EXPECT_EQ(got->size(), 1u) << shown;
      continue;
    }
    ASSERT_FALSE(got) << shown;
    // The whole error is compared, kind and text, so a fault reported by Kotak cannot turn into an
    // auth error unnoticed.
    EXPECT_EQ(got.error(), KotakError::kotak(*c.error)) << shown;
  }
}

TEST_F(HistoricalTest, CandleListsThatDoNotReadFailTheWholeRequest) {
  const json good = history_row("2025-01-02T09:15:00+05:30", 1, 2, 0.5, 1.5, 100);
  // Absent data or candles read as null, hence the same message for the first three cases. The
  // brackets give the row and then the value, both from 0: [0][5] is the volume of the first row.
  // Six values are accepted although the message speaks of seven, as that case shows by failing on
  // the type and not on the length; five and eight are refused.
  const std::pair<json, std::string> cases[] = {
      {{{"data", {{"candles", nullptr}}}, {"status", "success"}},
       "invalid historical candles: invalid type: null, expected a sequence"},
      {{{"data", json::object()}, {"status", "success"}},
       "invalid historical candles: invalid type: null, expected a sequence"},
      {{{"status", "success"}},
       "invalid historical candles: invalid type: null, expected a sequence"},
      {{{"data", {{"candles", json::object()}}}, {"status", "success"}},
       "invalid historical candles: invalid type: map, expected a sequence"},
      {history_reply(
           json::array({good, json::array({"2025-01-02T09:16:00+05:30", 1, 2, 0.5, 1.5})})),
       "invalid historical candles: [1]: invalid length 5, expected tuple struct HistoricalRow "
       "with 7 elements"},
      {history_reply(
           json::array({json::array({"2025-01-02T09:16:00+05:30", 1, 2, 0.5, 1.5, 100, 0, 0})})),
       "invalid historical candles: [0]: invalid length 8, expected tuple struct HistoricalRow "
       "with 7 elements"},
      {history_reply(
           json::array({json::array({"2025-01-02T09:16:00+05:30", 1, 2, 0.5, 1.5, "100"})})),
       "invalid historical candles: [0][5]: invalid type: string \"100\", expected f64"},
      {history_reply(json::array({json::array({1735789500, 1, 2, 0.5, 1.5, 100})})),
       "invalid historical candles: [0][0]: invalid type: integer `1735789500`, expected a string"},
      {history_reply(json::array({json::object({{"time", "x"}})})),
       "invalid historical candles: [0]: invalid type: map, expected tuple struct HistoricalRow"},
  };
  for (const auto& [body, text] : cases) {
    auto got = fetch_reply(body);
    ASSERT_FALSE(got) << foundation::json::write(body);
    EXPECT_EQ(got.error(), KotakError::kotak(text)) << foundation::json::write(body);
  }
  // An empty list is a valid answer, a period without candles, and not an error.
  auto empty = fetch_reply(history_reply(json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(HistoricalTest, RowsComeBackOldestFirstAndTheFirstOfOneTimeStays) {
  // Newest first, both offset forms, a seventh value, an integer volume, and one instant given
  // twice in two spellings.
  const json rows = json::array({
      json::array({"2025-01-02T09:17:00+0530", 3, 4, 2.5, 3.5, 300, nullptr}),
      json::array({"2025-01-02T09:16:00+05:30", 2, 3, 1.5, 2.5, 200.5, "oi"}),
      history_row("2025-01-02T03:45:00Z", 1, 2, 0.5, 1.5, 100),
      history_row("2025-01-02T09:15:00+05:30", 9, 9, 9, 9, 9),
  });
  auto got = fetch_reply(history_reply(rows));
  ASSERT_TRUE(got) << kotak_error_debug(got.error());
  // 03:45 UTC and 09:15 at +05:30 are the same instant, 1735789500000 ms. The UTC row comes first
  // in the reply, so its values stay and the row of nines is dropped. The next candles follow at
  // steps of 60000 ms.
  const std::vector<KotakCandle> want = {candle(1735789500000, 1, 2, 0.5, 1.5, 100),
                                         candle(1735789560000, 2, 3, 1.5, 2.5, 200.5),
                                         candle(1735789620000, 3, 4, 2.5, 3.5, 300)};
  EXPECT_EQ(*got, want);
}

TEST(HistoricalCandleTime, BothOffsetFormsGiveTheSameInstant) {
  // Fractions finer than a millisecond are cut, so .1239 becomes 123. The cut goes towards the
  // past: half a millisecond before the epoch gives -1, where cutting towards zero would give 0.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2025-01-02T09:15:00+05:30", 1735789500000},
      {"2025-01-02T09:15:00+0530", 1735789500000},
      {"2025-01-02T03:45:00Z", 1735789500000},
      {"2025-01-02T03:45:00+00:00", 1735789500000},
      {"2025-01-02T09:15:00.1239+05:30", 1735789500123},
      {"2025-01-02T09:15:00.1239+0530", 1735789500123},
      {"1969-12-31T23:59:59.9995+0000", -1},
  };
  for (auto [text, millis] : cases) {
    HistoricalRow row{text, 1, 2, 0.5, 1.5, 100, false};
    auto got = kotak_candle_from_row(row);
    ASSERT_TRUE(got) << text << " " << kotak_error_debug(got.error());
    EXPECT_EQ(got->timestamp, millis) << text;
    EXPECT_EQ(*got, candle(millis, 1, 2, 0.5, 1.5, 100)) << text;
  }
  // In turn: a space for the "T" with no seconds, no offset, the day first, and empty text. A time
  // without an offset is refused because its instant would be a guess.
  for (const char* text :
       {"2025-01-02 09:15", "2025-01-02T09:15:00", "02-01-2025T09:15:00+0530", ""}) {
    auto got = kotak_candle_from_row(HistoricalRow{text, 1, 2, 0.5, 1.5, 100, false});
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind(), KotakError::Kind::Kotak) << text;
    EXPECT_TRUE(got.error().text().starts_with("invalid candle timestamp: ")) << text;
    // Something must follow the prefix, so the message always carries a reason.
    EXPECT_GT(got.error().text().size(), std::string_view("invalid candle timestamp: ").size());
  }
}

TEST_F(HistoricalTest, ABadTimeFailsTheRequestWithNoPartialList) {
  // The first row is good and the second is not; the caller gets the error alone, not the one
  // candle that could be read.
  auto got = fetch_reply(history_reply(json::array({
      history_row("2025-01-02T09:15:00+05:30", 1, 2, 0.5, 1.5, 100),
      history_row("2025-01-02 09:16", 1, 2, 0.5, 1.5, 100),
  })));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), KotakError::Kind::Kotak);
  EXPECT_TRUE(got.error().text().starts_with("invalid candle timestamp: ")) << got.error().text();
}

TEST_F(HistoricalTest, RestFailuresPassUnchanged) {
  // The body's "boom" is left out of the error, which is built from the HTTP status.
  history.enqueue(FakeReply::json(R"({"message":"boom"})", 500));
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), KotakError::kotak("Kotak API returned HTTP 500 Internal Server Error"));

  // Status 200 does not help when the body is not JSON; the failure then comes from the parser.
  history.enqueue(FakeReply::text("<html>", 200));
  got = fetch();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("Invalid Kotak JSON response: "))
      << got.error().text();

  // The fake refuses a wrong consumer key as Kotak does.
  KotakSession s;
  s.consumer_key = "someone-else";
  s.base_url = kotak.base_url();
  // This overwrites the session that SetUp stored; the client reads it on its next request, so the
  // wrong key goes out.
  runtime.block_on(session->store(s));
  got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), KotakError::auth("Kotak rejected the current credentials or session"));
}

// Outside input: random values never crash the readers, and a refusal always says why.
TEST(HistoricalReaders, RandomInputEitherReadsOrFailsCleanly) {
  // The fixed seed gives the same engine output on each run, so a failure can be repeated.
  std::mt19937_64 rng(20250102);
  // Returns 0 to n - 1. n must be at least 1, since 0 would wrap to the largest size.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // The pieces are parts of real timestamps, so random strings often come close to a valid time;
  // "\xff" adds a byte that is not valid UTF-8.
  const char* fragments[] = {"2025", "-",  "01", "02",   "T",      "09",    ":",
                             "15",   "00", ".",  "1239", "+05:30", "+0530", "Z",
                             "z",    " ",  "99", "+",    "-24:00", "\xff",  "é"};
  // A std::function is used because the generator calls itself for nested values.
  std::function<json(int)> value = [&](int depth) -> json {
    // Below depth 2 the choice stops at case 5, which leaves out the two cases that recurse, so
    // the nesting always ends.
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<std::int64_t>(rng());
      case 3:
        return std::uniform_real_distribution<double>(-1e9, 1e9)(rng);
      case 4: {
        std::string s;
        for (std::size_t i = 0, n = pick(12); i < n; ++i)
          s += fragments[pick(std::size(fragments))];
        return s;
      }
      case 5:
        return json::array();
      case 6: {
        json a = json::array();
        for (std::size_t i = 0, n = pick(9); i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default:
        return json::object({{"k", value(depth + 1)}});
    }
  };
  std::size_t read = 0;
  for (int i = 0; i < 4000; ++i) {
    json candles = json::array();
    for (std::size_t r = 0, n = pick(4); r < n; ++r) {
      // One row in three starts with a certainly valid time. Four to eight more values follow, so
      // rows have five to nine in all, on both sides of the accepted six and seven.
      json row = json::array({pick(3) == 0 ? json("2025-01-02T09:15:00+05:30") : value(3)});
      for (std::size_t k = 0, m = 4 + pick(5); k < m; ++k)
        row.push_back(pick(3) ? json(1.5) : value(3));
      candles.push_back(row);
    }
    // About one input in ten is an arbitrary value instead of a list of rows, which tests the
    // outermost type check.
    const json input = pick(10) == 0 ? value(0) : candles;
    // The readers are called directly, without sockets, which keeps 4000 rounds cheap.
    auto rows = kotak_read_historical_rows(input);
    if (!rows) {
      EXPECT_FALSE(rows.error().empty());
      continue;
    }
    for (const auto& row : *rows) {
      // A row with the right types can still hold a bad time, so this second step may fail, and
      // then only for the timestamp.
      auto c = kotak_candle_from_row(row);
      if (c)
        ++read;
      else
        EXPECT_TRUE(c.error().text().starts_with("invalid candle timestamp: "));
    }
  }
  // The random rows are not all refusals, so both paths are walked.
  EXPECT_GT(read, 0u);
}

}  // namespace
