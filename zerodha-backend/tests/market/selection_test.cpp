// The followed chains' rules: nearest expiry, the default selection, validation, matching and
// the index spots.
#include "zerodha-backend/src/market/selection.h"

#include "zerodha-backend/tests/market/chain_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;

// The text must be a valid RFC 3339 time, since the parse result is dereferenced unchecked.
rt::SystemTime at(const char* text) {
  return *foundation::time::parse_rfc3339(text);
}

// The NIFTY expiries are out of date order, so taking the first row is not enough, and the
// earliest date of all belongs to BANKNIFTY, so ignoring the underlying gives a wrong answer.
std::vector<MasterInstrument> three_expiries() {
  return {option_row(1, "NIFTY", "2026-12-15", 22000, "CE"),
          option_row(2, "NIFTY", "2026-12-23", 22000, "PE"),
          option_row(3, "NIFTY", "2026-12-16", 22000, "CE"),
          option_row(4, "BANKNIFTY", "2026-12-14", 48000, "CE")};
}

TEST(NearestExpiry, TodayCountsUntilMidnightInIndia) {
  const auto rows = three_expiries();
  // India is 5 hours 30 minutes ahead of UTC, so its date changes at 18:30 UTC. One second earlier
  // the 16th still counts; at 18:30 the next expiry is the 23rd.
  struct Case {
    const char* now;
    std::optional<std::string> expiry;
  };
  const std::vector<Case> cases = {
      {"2026-12-16T03:00:00Z", "2026-12-16"},  // 08:30 IST on the 16th: today's expiry
      {"2026-12-16T18:29:59Z", "2026-12-16"},  // 23:59:59 IST
      {"2026-12-16T18:30:00Z", "2026-12-23"},  // midnight IST: the 17th already
      // 23:59 UTC on the 15th is the 16th in India: the 15th is past.
      {"2026-12-15T23:59:00Z", "2026-12-16"},
      {"2026-12-24T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_expiry_at(rows, "NIFTY", "NFO", at(c.now)), c.expiry) << c.now;
  }
  // The date lies before all the expiries, so only the exchange can rule the rows out.
  EXPECT_EQ(nearest_expiry(rows, "NIFTY", "BFO", "2026-12-01"), std::nullopt);
}

TEST(DefaultSelection, NiftyOnNfoOrNothing) {
  auto d = default_nifty_selection(three_expiries(), at("2026-12-16T03:00:00Z"));
  ASSERT_TRUE(d.has_value());
  // The default takes the whole chain: neither strike bound is set.
  EXPECT_EQ(*d, (SubscriptionSelection{"NIFTY", "2026-12-16", "NFO", std::nullopt, std::nullopt}));
  // No NIFTY options on NFO; BFO-only NIFTY rows do not count either.
  EXPECT_FALSE(default_nifty_selection({option_row(4, "BANKNIFTY", "2026-12-24", 48000, "CE")},
                                       at("2026-12-16T03:00:00Z")));
  EXPECT_FALSE(default_nifty_selection({option_row(5, "NIFTY", "2026-12-24", 22000, "CE", "BFO")},
                                       at("2026-12-16T03:00:00Z")));
}

TEST(ValidateSelection, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    SubscriptionSelection s;
    bool ok;
  };
  // Equal bounds are allowed, reversed ones are not. The underlying must match in case. The expiry
  // and exchange texts are not checked here, as "x" and "anything" pass. NaN needs its own check,
  // because comparisons with it are false and a plain test for reversed bounds would let it
  // through.
  const std::vector<Case> cases = {
      {{"NIFTY", "x", "NFO", 22000, 22000}, true},
      {{"NIFTY", "x", "NFO", 22100, 22000}, false},
      {{"nifty", "x", "NFO", std::nullopt, std::nullopt}, false},
      {{"BANKEX", "x", "anything", std::nullopt, std::nullopt}, true},
      {{"NIFTY", "x", "NFO", nan, std::nullopt}, false},
      {{"NIFTY", "x", "NFO", std::nullopt, inf}, false},
      {{"INDIAVIX", "x", "NSE", std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto v = validate_subscription_selection(c.s);
    EXPECT_EQ(v.has_value(), c.ok) << c.s.underlying;
    if (!v) {
      EXPECT_EQ(error::api_error_text(v.error()), "Invalid subscription selection");
    }
  }
}

TEST(MatchSelection, BoundsInclusiveOptionsOnly) {
  // Only the lower bound is set, so strikes are open upwards and 22000 itself still matches.
  SubscriptionSelection s{"NIFTY", kNear, "NFO", 22000, std::nullopt};
  EXPECT_TRUE(instrument_matches_selection(option_row(1, "NIFTY", kNear, 22000, "CE"), s));
  EXPECT_FALSE(instrument_matches_selection(option_row(1, "NIFTY", kNear, 21950, "CE"), s));
  EXPECT_FALSE(instrument_matches_selection(option_row(1, "NIFTY", kNext, 22000, "CE"), s));
  EXPECT_FALSE(instrument_matches_selection(option_row(1, "NIFTY", kNear, 22000, "CE", "BFO"), s));
  // Expiry, strike and exchange all fit, so the instrument type alone must exclude this row.
  MasterInstrument future = option_row(1, "NIFTY", kNear, 22000, "FUT");
  EXPECT_FALSE(instrument_matches_selection(future, s));
  // With both bounds at 22000 the range is a single strike, which must match from either end.
  s.strike_max = 22000;
  EXPECT_TRUE(instrument_matches_selection(option_row(1, "NIFTY", kNear, 22000, "PE"), s));
}

TEST(ResolveSelection, TokensInMasterOrderOrRefusal) {
  const auto rows = test_master();
  SubscriptionSelection s{"NIFTY", kNear, "NFO", 22100, std::nullopt};
  auto tokens = resolve_selection_tokens(rows, s);
  ASSERT_TRUE(tokens.has_value());
  // Vector equality checks the order as well: both legs of 22100, 22150 and 22200 as they stand in
  // the master, with the strikes below 22100 left out.
  EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{
                         leg_token(kNear, 22100, false), leg_token(kNear, 22100, true),
                         leg_token(kNear, 22150, false), leg_token(kNear, 22150, true),
                         leg_token(kNear, 22200, false), leg_token(kNear, 22200, true)}));
  // This selection is valid but matches no row, and it gets a different text from an invalid one,
  // so callers can tell the two apart.
  auto none = resolve_selection_tokens(rows, nifty("2099-01-01"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error::api_error_text(none.error()),
            "No instruments match the selection in the current master");
  auto invalid = resolve_selection_tokens(rows, {"nifty", kNear, "NFO", {}, {}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(error::api_error_text(invalid.error()), "Invalid subscription selection");
}

TEST(IndexSpots, CachedIndexRowsLaterRowWinsNoFreshness) {
  ChainRig rig;
  auto rows = test_master();
  // A second NIFTY index row later in the master.
  rows.push_back(index_row(999, "NIFTY 50"));
  // Two rows now name the same index under different tokens, each with its own price. The result
  // shows which row was used: 22000 for the first, infinity for the later one.
  rig.store(kNiftyIndex, 22000);
  rig.store(999, std::numeric_limits<double>::infinity());
  rig.store(kBankIndex, 48000);
  rig.clock->advance(std::chrono::minutes(5));  // stale, still collected
  // The quotes are read directly from the shared market data, so its mutex is held for both calls
  // below.
  std::lock_guard lk(rig.state.market_data->mu);
  auto spots = collect_index_spots(rows, rig.state.market_data->quotes);
  EXPECT_EQ(spots.size(), 2u);
  // The plain map passes infinity through unchanged.
  EXPECT_TRUE(std::isinf(spots.at("NIFTY")));
  EXPECT_EQ(spots.at("BANKNIFTY"), 48000);
  // The JSON form of the same spots turns infinity into null, since JSON has no way to write it.
  auto values = collect_index_spot_values(rows, rig.state.market_data->quotes);
  EXPECT_TRUE(values.at("NIFTY").is_null());
  EXPECT_EQ(values.at("BANKNIFTY"), 48000.0);
}

}  // namespace
}  // namespace zerodha_backend::market
