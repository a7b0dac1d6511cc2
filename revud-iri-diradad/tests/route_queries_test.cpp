// The query records of the Kotak market routes and the payoff route: a key given twice, a
// missing required key and values that do not read.
#include "revud-iri-diradad/src/market/routes/router.h"
#include "revud-iri-diradad/src/trading/payoff/payoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

namespace routes = revud_iri_diradad::market::routes;
namespace payoff = revud_iri_diradad::trading::payoff;

// Turns the outcome into one string, "read" or the error text. Each instance has the same
// signature whatever the record type, so one table can hold function pointers for different
// records.
template <class Q>
std::string refusal(const char* query) {
  auto q = routes::kotak_query_from_map<Q>(query);
  return q ? std::string("read") : q.error();
}

// Each record names the first problem it meets by key. A key given twice is refused even when both
// values are equal, as in expiry=a&expiry=a.
TEST(KotakMarketQueries, RepeatedMissingAndUnreadableKeys) {
  struct Case {
    std::string (*read)(const char*);
    const char* query;
    const char* expect;
  };
  // The interval is read as an integer, so 5.0 fails at the point, and an empty value has a
  // message of its own. The spot flag takes the words true and false, not 1.
  const Case cases[] = {
      {&refusal<routes::StraddleHistoryQuery>, "underlying=NIFTY&expiry=a&expiry=b",
       "duplicate field `expiry`"},
      {&refusal<routes::StraddleHistoryQuery>, "expiry=27MAR2025", "missing field `underlying`"},
      {&refusal<routes::StraddleHistoryQuery>, "underlying=NIFTY", "missing field `expiry`"},
      {&refusal<routes::StraddleHistoryQuery>, "underlying=NIFTY&expiry=x&date=1&date=2",
       "duplicate field `date`"},
      {&refusal<routes::StrikesQuery>, "underlying=NIFTY&expiry=a&exchange_segment=nse_fo&expiry=b",
       "duplicate field `expiry`"},
      {&refusal<routes::StrikesQuery>, "expiry=a&exchange_segment=nse_fo",
       "missing field `underlying`"},
      {&refusal<routes::ContractsQuery>, "underlying=NIFTY&expiry=a&expiry=a",
       "duplicate field `expiry`"},
      {&refusal<routes::ContractsQuery>, "expiry=a", "missing field `underlying`"},
      {&refusal<routes::ExpiriesQuery>, "exchange_segment=nse_fo", "missing field `underlying`"},
      {&refusal<routes::TicksQuery>, "date=a&date=b", "duplicate field `date`"},
      {&refusal<routes::OhlcQuery>, "interval=5.0", "invalid digit found in string"},
      {&refusal<routes::OhlcQuery>, "interval=", "cannot parse integer from empty string"},
      {&refusal<routes::OhlcQuery>, "spot=1", "provided string was not `true` or `false`"},
      {&refusal<routes::OhlcQuery>, "spot=true&spot=false", "duplicate field `spot`"},
      // Keys outside a record are skipped whatever they hold.
      {&refusal<routes::StraddleHistoryQuery>, "underlying=NIFTY&expiry=x&steps=-1&steps=x",
       "read"},
      {&refusal<routes::ContractsQuery>, "expiry=x&underlying=NIFTY&strike=1.5", "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.read(c.query), c.expect);
  }
}

TEST(KotakMarketQueries, AQueryWithoutKeysLeavesEveryOhlcFieldAbsent) {
  // The two elements are no query at all and an empty query string; both must read as a record
  // with nothing set.
  for (std::optional<std::string_view> query : {std::optional<std::string_view>(), {""}}) {
    auto q = routes::kotak_query_from_map<routes::OhlcQuery>(query);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->start_date || q->end_date || q->interval || q->underlying);
    EXPECT_FALSE(q->spot);
  }
  // The keys stand in the opposite order to the other cases, to show that their order does not
  // matter.
  auto straddle = routes::kotak_query_from_map<routes::StraddleHistoryQuery>(
      "expiry=27MAR2025&underlying=BANKNIFTY");
  ASSERT_TRUE(straddle);
  EXPECT_EQ(straddle->underlying, "BANKNIFTY");
  EXPECT_EQ(straddle->expiry, "27MAR2025");
  EXPECT_FALSE(straddle->date);
}

// A missing steps key is fine and leaves the field empty, while steps= with nothing after it is
// refused: absent and empty are not the same.
TEST(KotakPayoffQuery, StepsAreDecimalDigitsWithAnOptionalPlus) {
  struct Case {
    const char* query;
    std::optional<std::uint64_t> steps;  // when read
    const char* refusal;                 // nullptr: reads
  };
  // The largest 64-bit value, 18446744073709551615, still reads and the next number up is refused,
  // so a value too large is neither wrapped nor clamped. Signs and exponents such as -1 and 1e3
  // are invalid digits.
  const Case cases[] = {
      {"underlying=NIFTY&steps=10", 10, nullptr},
      // "%2B" is the "+" itself; a bare "+" is a blank after form decoding.
      {"underlying=NIFTY&steps=%2B10", 10, nullptr},
      {"underlying=NIFTY&steps=18446744073709551615", 18446744073709551615u, nullptr},
      {"underlying=NIFTY", std::nullopt, nullptr},
      {"underlying=NIFTY&steps=-1", std::nullopt, "invalid digit found in string"},
      {"underlying=NIFTY&steps=1e3", std::nullopt, "invalid digit found in string"},
      {"underlying=NIFTY&steps=", std::nullopt, "cannot parse integer from empty string"},
      {"underlying=NIFTY&steps=+10", std::nullopt, "invalid digit found in string"},
      {"underlying=NIFTY&steps=18446744073709551616", std::nullopt,
       "number too large to fit in target type"},
      {"underlying=NIFTY&steps=1&steps=2", std::nullopt, "duplicate field `steps`"},
      {"underlying=NIFTY&expiry=a&expiry=b", std::nullopt, "duplicate field `expiry`"},
      {"underlying=NIFTY&underlying=NIFTY", std::nullopt, "duplicate field `underlying`"},
      {"expiry=27MAR2025&steps=10", std::nullopt, "missing field `underlying`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = payoff::kotak_payoff_query_from_map(c.query);
    // The refusal column picks the branch. The steps column is compared just for rows that read,
    // so refused rows leave it empty.
    if (c.refusal) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error(), c.refusal);
    } else {
      ASSERT_TRUE(q) << q.error();
      // Holds for each row that reads, because those rows all ask for NIFTY.
      EXPECT_EQ(q->underlying, "NIFTY");
      EXPECT_EQ(q->steps, c.steps);
    }
  }
  // Unknown keys are skipped before and after the known ones, also when their value is empty as in
  // y=.
  auto extra = payoff::kotak_payoff_query_from_map("x=1&underlying=BANKNIFTY&y=&expiry=27MAR2025");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->underlying, "BANKNIFTY");
  EXPECT_EQ(extra->expiry, "27MAR2025");
  EXPECT_FALSE(extra->steps);
}

}  // namespace
