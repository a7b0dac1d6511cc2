/*
 * Checks the payoff model for a set of option and future positions: the profit curve at expiry,
 * the curve for today, volatility and Greeks per leg, warnings and error texts. Tests build
 * positions with leg and request and take the clock from before_expiry, so the time left is known
 * exactly. Many quotes are priced with black_scholes_price at a chosen volatility, which the
 * solver must then recover. Two tests with fixed seeds compare results bit for bit with a plain
 * reference calculation. The rest cover the JSON response, the profit booked from buy and sell
 * totals, and the forward derived from call and put pairs.
 */
#include "broker-core/src/payoff/payoff.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace broker_core::payoff {
namespace {

using foundation::runtime::SystemTime;
using namespace std::chrono_literals;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Seconds in a year of 365 days: 365 * 86,400 = 31,536,000.
constexpr double kYear = 31'536'000.0;

// 15:30 IST on 2025-03-27 is 10:00 UTC.
const SystemTime kExpiry =
    SystemTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 27) + 10h);

// The moment `years` (a whole number of seconds) before the expiry.
SystemTime before_expiry(double years) {
  // Rounding to whole seconds keeps the clock exact: 0.04 years is 1,261,440 s. Other inputs shift
  // slightly, so a test that needs the exact time must derive it again from the rounded seconds.
  return kExpiry - std::chrono::seconds(static_cast<std::int64_t>(std::llround(years * kYear)));
}

// A negative qty is a short position and 0 a closed one. No quote means that no market price was
// received, which is different from a price of 0.
PayoffPosition leg(LegKind kind, double strike, std::int64_t qty, std::optional<double> quote,
                   double avg = 0) {
  PayoffPosition p;
  p.kind = kind;
  // The cast drops any fraction of the strike and is undefined for NaN, so tests that need a NaN
  // strike set it after the position is built.
  p.symbol = std::string("NIFTY") + std::to_string(static_cast<int>(strike)) + leg_kind_name(kind);
  p.exchange = "NFO";
  p.product = "NRML";
  p.expiry = "2025-03-27";
  p.strike = strike;
  p.net_qty = qty;
  p.multiplier = 1;
  // The lot size is reported but does not scale the profit; the curves use quantity times
  // multiplier.
  p.lot_size = 75;
  p.avg_price = avg;
  p.quote = quote;
  return p;
}

// An absent spot means that no price is known for the underlying. The model underlying stays unset
// unless a test assigns it. Ten intervals give 11 points when the centre already lies on the grid.
PayoffRequest request(std::optional<double> spot, std::vector<PayoffPosition> positions,
                      std::size_t intervals = 10) {
  PayoffRequest r;
  r.spot = spot;
  r.underlying = "NIFTY";
  r.expiry = "2025-03-27";
  r.positions = std::move(positions);
  r.intervals = intervals;
  return r;
}

std::string estimated_warning(const std::string& symbol) {
  return symbol +
         ": estimated IV (20%) because a usable option quote or IV calibration is missing.";
}
const std::string kStale =
    "Using last received market quotes; the feed has not refreshed these prices recently.";
const std::string kNoSpot =
    "Today's payoff and Greeks need an underlying spot quote. Waiting for market data.";

// Both limits share one error text. The accepted cases sit on the edges: 100 positions, 2000
// intervals and a single interval.
TEST(Payoff, Limits) {
  const std::string limits = "Payoff supports at most 100 positions and 1-2000 intervals";
  struct Case {
    std::size_t positions, intervals;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {101, 10, false}, {0, 0, false}, {0, 2001, false}, {100, 2000, true}, {0, 1, true}}) {
    std::vector<PayoffPosition> positions(c.positions, leg(LegKind::Ce, 100, 1, 5.0));
    auto r = compute_payoff(request(100.0, positions, c.intervals), before_expiry(0.04));
    EXPECT_EQ(r.has_value(), c.ok) << c.positions << " " << c.intervals;
    if (!c.ok) {
      EXPECT_EQ(r.error(), limits);
    } else if (c.positions == 100) {
      EXPECT_EQ(r->legs.size(), 100u);
      // 2000 intervals have 2001 ends. The spot is the midpoint and already one of them, so no
      // extra point is inserted.
      EXPECT_EQ(r->expiry_payoff.size(), 2001u);
    }
  }
}

// Numbers are validated for open and closed positions alike, but the expiry is read only for open
// ones. A strike matters only for options.
TEST(Payoff, InvalidMetadataAndExpiry) {
  struct Case {
    PayoffPosition pos;
    std::string error;  // empty: accepted
  };
  // The position is taken by value, so each change works on a copy and base stays valid for the
  // next case.
  auto with = [](PayoffPosition p, auto change) {
    change(p);
    return p;
  };
  const auto base = leg(LegKind::Ce, 100, 1, 5.0);
  // The symbol was fixed when leg built the position, so changing the strike afterwards does not
  // alter the name in the error.
  const std::string meta = "Invalid payoff metadata for " + base.symbol;
  // Expiries are accepted as year-month-day or as day, month name and year in either letter case.
  // A well-formed text that is no calendar date, such as 2025-02-30, is refused, and the error
  // repeats the text as given.
  const std::vector<Case> cases = {
      {with(base, [](auto& p) { p.multiplier = 0; }), meta},
      {with(base, [](auto& p) { p.multiplier = kInfinity; }), meta},
      {with(base, [](auto& p) { p.avg_price = kNotANumber; }), meta},
      {with(base, [](auto& p) { p.booked_pnl = -kInfinity; }), meta},
      {with(base, [](auto& p) { p.strike = 0; }), meta},
      // closed positions are validated too
      {with(base, [](auto& p) { p.strike = kNotANumber, p.net_qty = 0; }), meta},
      // a future's strike is not used
      {with(base, [](auto& p) { p.kind = LegKind::Fut, p.strike = 0; }), ""},
      {with(base, [](auto& p) { p.expiry = "27/03/2025"; }), "Invalid payoff expiry: 27/03/2025"},
      {with(base, [](auto& p) { p.expiry = ""; }), "Invalid payoff expiry: "},
      {with(base, [](auto& p) { p.expiry = "2025-02-30"; }), "Invalid payoff expiry: 2025-02-30"},
      // a closed position's expiry is not read
      {with(base, [](auto& p) { p.expiry = "soon", p.net_qty = 0; }), ""},
      {with(base, [](auto& p) { p.expiry = "27mar2025"; }), ""},
      {with(base, [](auto& p) { p.expiry = "27MAR2025"; }), ""},
  };
  for (const auto& c : cases) {
    auto r = compute_payoff(request(100.0, {c.pos}), before_expiry(0.04));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.pos.expiry << " " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Payoff, BothExpiryFormatsNameTheSameInstant) {
  const double market = black_scholes_price(100, 100, 0.04, 0, 0.25, false);
  auto iso = leg(LegKind::Ce, 100, 1, market);
  auto compact = iso;
  compact.expiry = "27mar2025";
  auto a = compute_payoff(request(100.0, {iso}), before_expiry(0.04));
  auto b = compute_payoff(request(100.0, {compact}), before_expiry(0.04));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->legs[0].iv && b->legs[0].iv);
  EXPECT_NEAR(*a->legs[0].iv, 0.25, 1e-6);
  EXPECT_EQ(*a->legs[0].iv, *b->legs[0].iv);
}

// With no open leg and no booked profit there is nothing to draw: the curves are empty and the
// range is zero. This is a success, and the spot is still reported.
TEST(Payoff, NothingOpenAndNothingBooked) {
  auto r = compute_payoff(request(100.0, {}), before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->expiry_payoff.empty());
  EXPECT_TRUE(r->today_payoff.empty());
  EXPECT_EQ(r->range.min, 0);
  EXPECT_EQ(r->range.max, 0);
  EXPECT_FALSE(r->greeks.has_value());
  EXPECT_EQ(r->booked_pnl, 0);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->spot, 100.0);
}

// A closed position adds no leg, but its booked profit lifts both curves by the same amount at
// each price, here a flat 250.
TEST(Payoff, OnlyBookedPnl) {
  auto closed = leg(LegKind::Pe, 95, 0, std::nullopt);
  closed.booked_pnl = 250;
  auto r = compute_payoff(request(100.0, {closed}), before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  // Without an open leg the half-width is 10% of the centre, so a spot of 100 gives 90 to 110.
  EXPECT_NEAR(r->range.min, 90, 1e-9);
  EXPECT_NEAR(r->range.max, 110, 1e-9);
  EXPECT_TRUE(r->legs.empty());
  ASSERT_EQ(r->expiry_payoff.size(), 11u);
  ASSERT_EQ(r->today_payoff.size(), 11u);
  for (const auto& p : r->expiry_payoff) EXPECT_EQ(p.pnl, 250);
  for (const auto& p : r->today_payoff) EXPECT_EQ(p.pnl, 250);
  EXPECT_FALSE(r->greeks.has_value());
  EXPECT_EQ(r->booked_pnl, 250);
}

// The half-width is 3 * sqrt(years) * volatility as a share of the spot, held between 0.02 and
// 0.5. For 0.0001 years it would be 3 * 0.01 * 0.2 = 0.006 and is raised to 0.02; for half a year
// at 200% it would be about 4.24 and is cut to 0.5.
TEST(Payoff, RangeHalfWidthFollowsTheWidestLeg) {
  struct Case {
    double years;
    std::optional<double> iv;  // nothing: no quote, the 20 % fallback
    double min, max;
  };
  const std::vector<Case> cases = {
      {0.04, std::nullopt, 88, 112},    // 3 * sqrt(0.04) * 0.2 = 0.12
      {0.0001, std::nullopt, 98, 102},  // clamped up to 0.02
      {0.5, 2.0, 50, 150},              // clamped down to 0.5
      {0.04, 0.3, 82, 118},             // 3 * 0.2 * 0.3 = 0.18
  };
  for (const auto& c : cases) {
    std::optional<double> quote;
    // The quote carries the wanted volatility only indirectly, so the range comes out right only
    // if the solver recovers it first.
    if (c.iv) quote = black_scholes_price(100, 100, c.years, 0, *c.iv, false);
    auto r =
        compute_payoff(request(100.0, {leg(LegKind::Ce, 100, 1, quote)}), before_expiry(c.years));
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->range.min, c.min, 1e-6) << c.years;
    EXPECT_NEAR(r->range.max, c.max, 1e-6) << c.years;
  }
}

// One interval gives just 90 and 110, so 100 is inserted between them. Two intervals already hit
// 100, and it must not appear twice. Three miss it again and end up with five points.
TEST(Payoff, GridInsertsTheCentreOnlyWhenMissing) {
  // The booked profit must not be zero, or the result would have no curve at all. A closed leg
  // also keeps the range at a plain 90 to 110.
  auto closed = leg(LegKind::Ce, 100, 0, std::nullopt);
  closed.booked_pnl = 1;
  struct Case {
    std::size_t intervals;
    std::vector<double> prices;
  };
  for (const auto& c : std::vector<Case>{{1, {90, 100, 110}},
                                         {2, {90, 100, 110}},
                                         {3, {90, 90 + 20.0 / 3, 100, 90 + 40.0 / 3, 110}}}) {
    auto r = compute_payoff(request(100.0, {closed}, c.intervals), before_expiry(0.04));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->expiry_payoff.size(), c.prices.size()) << c.intervals;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      EXPECT_NEAR(r->expiry_payoff[i].price, c.prices[i], 1e-9);
    }
  }
  // price_grid on its own returns both ends and evenly spaced points, here 2.5 apart, and adds no
  // centre.
  const auto g = price_grid(10, 20, 4);
  EXPECT_EQ(g, (std::vector<double>{10, 12.5, 15, 17.5, 20}));
}

// A short position of 50 puts with multiplier 2, entered at 4. At an expiry price of 100 the put
// is worth 2, so the profit is -50 * (2 - 4) * 2 = 200.
TEST(Payoff, CurvesOfOneSolvedLeg) {
  const double t = 0.04;
  const double market = black_scholes_price(100, 102, t, 0, 0.3, true);
  auto put = leg(LegKind::Pe, 102, -50, market, 4.0);
  put.multiplier = 2;
  auto r = compute_payoff(request(100.0, {put}, 20), before_expiry(t));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->legs.size(), 1u);
  const auto& l = r->legs[0];
  ASSERT_TRUE(l.iv.has_value());
  EXPECT_NEAR(*l.iv, 0.3, 1e-7);
  EXPECT_FALSE(l.estimated);
  EXPECT_EQ(l.model_underlying, 100.0);
  EXPECT_EQ(l.ltp, market);
  ASSERT_EQ(r->expiry_payoff.size(), 21u);
  ASSERT_EQ(r->today_payoff.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    const double p = r->expiry_payoff[i].price;
    // Both curves must use identical prices, so a point on one can be matched with the same index
    // on the other.
    EXPECT_EQ(r->today_payoff[i].price, p);
    EXPECT_DOUBLE_EQ(r->expiry_payoff[i].pnl, -50.0 * (std::max(102 - p, 0.0) - 4.0) * 2);
    // The expected value uses the solved volatility and not 0.3, so the solver's small error does
    // not count against the curve.
    EXPECT_NEAR(r->today_payoff[i].pnl,
                -50.0 * (black_scholes_price(p, 102, t, 0, *l.iv, true) - 4.0) * 2, 1e-9);
  }
  // Portfolio Greeks are the leg's rounded Greeks times quantity x multiplier.
  ASSERT_TRUE(r->greeks && l.greeks);
  // The factor is -50 * 2 = -100. The volatility below is not scaled, because it is a weighted
  // average and a single leg is its own average.
  EXPECT_DOUBLE_EQ(r->greeks->delta, -100 * l.greeks->delta);
  EXPECT_DOUBLE_EQ(r->greeks->theta, -100 * l.greeks->theta);
  EXPECT_DOUBLE_EQ(r->greeks->iv, l.greeks->iv);
  EXPECT_TRUE(r->warnings.empty());
}

// Here the option is priced off 101 while the spot is 100. The grid stays centred on the spot, and
// each point is moved by the same gap before pricing.
TEST(Payoff, ModelUnderlyingShiftsTodaysPricing) {
  const double t = 0.04;
  auto call = leg(LegKind::Ce, 100, 10, 3.0);
  auto req = request(100.0, {call}, 4);
  req.model_underlying = 101.0;
  auto r = compute_payoff(req, before_expiry(t));
  ASSERT_TRUE(r.has_value());
  const auto& l = r->legs[0];
  EXPECT_EQ(l.model_underlying, 101.0);
  ASSERT_TRUE(l.iv.has_value());
  // The volatility must be solved against the model underlying; solving against the spot would not
  // reproduce the quote of 3.0 at 101.
  EXPECT_NEAR(black_scholes_price(101, 100, t, 0, *l.iv, false), 3.0, 1e-5);
  for (const auto& point : r->today_payoff) {
    // The point at 100 is priced at 101, and the point at 98 would be priced at 99.
    const double s = 101 + (point.price - 100);
    EXPECT_NEAR(point.pnl, 10 * (black_scholes_price(s, 100, t, 0, *l.iv, false) - 0.0), 1e-9);
  }
}

// Today's curve as the plain formula gives it, every point priced from scratch and summed in leg
// order: what the curve must equal to the bit, however the model shares work between points.
TEST(Payoff, TodaysCurveIsThePlainFormulaToTheBit) {
  // The fixed seed makes a failing trial repeatable on the same standard library. The engine's
  // output is standardised, but the numbers drawn by uniform_real_distribution may differ between
  // libraries.
  std::mt19937_64 random(20261219);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  // Comparing bit patterns allows no tolerance and also tells -0.0 from 0.0.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (int trial = 0; trial < 200; ++trial) {
    const double spot = uniform(50.0, 60000.0);
    // A fifth of the trials have very little time left, yet even 0.0005 years is 15,768 s, far
    // from the last minutes in which a leg counts as expired.
    const double years = trial % 5 == 0 ? uniform(0.0005, 0.003) : uniform(0.003, 1.5);
    std::vector<PayoffPosition> positions;
    double last_strike = 0;
    for (int i = 0, n = 1 + trial % 12; i < n; ++i) {
      const LegKind kind = i % 5 == 4 ? LegKind::Fut : i % 2 == 0 ? LegKind::Ce : LegKind::Pe;
      // Some options at the strike before them: a straddle, a spread bought and sold.
      const double strike =
          i % 3 == 1 && last_strike > 0 ? last_strike : std::round(spot * uniform(0.7, 1.3));
      // Futures have no strike of their own, so they must not replace the one that the next option
      // may reuse.
      if (kind != LegKind::Fut) last_strike = strike;
      const double intrinsic =
          kind == LegKind::Ce ? std::max(spot - strike, 0.0) : std::max(strike - spot, 0.0);
      // Quotes that solve, quotes that do not (the fallback volatility) and none at all.
      std::optional<double> quote = intrinsic + spot * uniform(0.001, 0.08);
      if (i % 7 == 3) quote = std::nullopt;
      if (i % 7 == 5) quote = intrinsic / 2;
      // A future needs a quote here. Without one today's curve would be empty and the size check
      // below would fail.
      if (kind == LegKind::Fut) quote = spot * uniform(0.99, 1.01);
      // The bitwise or with 1 makes the quantity odd and so never zero. A zero would mean a closed
      // position, which gets no leg, and the legs would no longer line up with the positions.
      auto p = leg(kind, kind == LegKind::Fut ? 0.0 : strike,
                   static_cast<std::int64_t>(uniform(-300, 300)) | 1, quote, uniform(0, 500));
      p.multiplier = i % 3 == 0 ? 1.0 : uniform(0.5, 10.0);
      p.booked_pnl = uniform(-1000, 1000);
      positions.push_back(p);
    }
    // The remainder is taken before the addition, so the number of intervals runs from 1 to at
    // most 400, inside the accepted limits.
    auto req = request(spot, positions, 1 + trial * 7 % 400);
    if (trial % 3 == 0) req.model_underlying = spot * uniform(0.98, 1.02);
    const auto r = compute_payoff(req, before_expiry(years));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The loop below pairs positions and legs by index, which is valid only if none was left out.
    ASSERT_EQ(r->legs.size(), positions.size());
    ASSERT_EQ(r->today_payoff.size(), r->expiry_payoff.size());
    // The clock was rounded to whole seconds, so the time is rebuilt from those seconds. Using the
    // raw years would change the last bits and fail the comparison.
    const double t = std::llround(years * kYear) / kYear;
    double booked = 0;
    for (const auto& p : positions) booked += p.booked_pnl;
    for (const auto& point : r->today_payoff) {
      double today = 0;
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const PayoffPosition& pos = positions[i];
        const PayoffLeg& l = r->legs[i];
        // The base is the leg's own model underlying, which for a future follows its quote, moved
        // by the distance of the point from the spot.
        const double s = *l.model_underlying + (point.price - spot);
        // The shifted price is kept at or above the smallest positive normal double for options,
        // because the pricing formula takes a logarithm. A future is worth the shifted price as it
        // is.
        const double value =
            pos.kind == LegKind::Fut
                ? s
                : black_scholes_price(std::max(s, std::numeric_limits<double>::min()), pos.strike,
                                      t, 0.0, *l.iv, pos.kind == LegKind::Pe);
        // Floating-point results depend on grouping, so the order of these products and of the sum
        // over legs is part of what is checked.
        today += static_cast<double>(pos.net_qty) * (value - pos.avg_price) * pos.multiplier;
      }
      // The booked total is added last, after the legs have been summed. Starting the sum from it
      // could round differently.
      ASSERT_EQ(bits(point.pnl), bits(booked + today))
          << "trial " << trial << " at " << point.price << ": " << point.pnl << " against "
          << booked + today;
    }
  }
}

// The weight of a leg is the absolute quantity times the multiplier: 50 * 1 and 25 * 2, so 50
// each, and the average is (50 * 0.2 + 50 * 0.3) / 100 = 0.25. With signed weights the two legs
// would cancel and leave a division by zero.
TEST(Payoff, PortfolioGreeksWeightIvByAbsoluteQuantity) {
  const double t = 0.04;
  auto a = leg(LegKind::Ce, 100, 50, black_scholes_price(100, 100, t, 0, 0.2, false));
  auto b = leg(LegKind::Pe, 95, -25, black_scholes_price(100, 95, t, 0, 0.3, true));
  b.multiplier = 2;
  auto r = compute_payoff(request(100.0, {a, b}), before_expiry(t));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->greeks && r->legs[0].greeks && r->legs[1].greeks);
  const auto& ga = *r->legs[0].greeks;
  const auto& gb = *r->legs[1].greeks;
  // The volatility inside the Greeks is rounded, so it can be compared exactly, while the leg's
  // own solved value is only close.
  EXPECT_EQ(ga.iv, 0.2);
  EXPECT_EQ(gb.iv, 0.3);
  // The sums keep the sign of the position: the short put counts as -25 * 2 = -50.
  EXPECT_DOUBLE_EQ(r->greeks->delta, 50 * ga.delta - 50 * gb.delta);
  EXPECT_DOUBLE_EQ(r->greeks->gamma, 50 * ga.gamma - 50 * gb.gamma);
  EXPECT_DOUBLE_EQ(r->greeks->vega, 50 * ga.vega - 50 * gb.vega);
  EXPECT_DOUBLE_EQ(r->greeks->rho, 50 * ga.rho - 50 * gb.rho);
  EXPECT_DOUBLE_EQ(r->greeks->iv, (50 * 0.2 + 50 * 0.3) / 100);
}

// With 200 seconds left a leg already counts as expired: volatility 0, and a delta of 1, -1 or 0
// depending on whether it is in the money. A future keeps a delta of 1.
TEST(Payoff, ExpiredLegIsWorthItsIntrinsicValue) {
  const SystemTime now = kExpiry - 200s;
  struct Case {
    LegKind kind;
    double strike;
    double delta;
  };
  for (const auto& c : std::vector<Case>{{LegKind::Ce, 95, 1},
                                         {LegKind::Ce, 105, 0},
                                         {LegKind::Pe, 105, -1},
                                         {LegKind::Pe, 95, 0},
                                         {LegKind::Fut, 0, 1}}) {
    auto p = leg(c.kind, c.strike, 10, 6.0, 2.0);
    auto r = compute_payoff(request(100.0, {p}), now);
    ASSERT_TRUE(r.has_value());
    const auto& l = r->legs[0];
    EXPECT_EQ(l.iv, 0.0);
    EXPECT_FALSE(l.estimated);
    ASSERT_TRUE(l.greeks.has_value());
    // Only delta is named, so the other Greeks must equal their default values.
    EXPECT_EQ(*l.greeks, (Greeks{.delta = c.delta}));
    if (c.kind == LegKind::Fut) continue;  // a future's today value follows its own quote
    ASSERT_EQ(r->today_payoff.size(), r->expiry_payoff.size());
    for (std::size_t i = 0; i < r->today_payoff.size(); ++i) {
      // Exact equality holds because today's value of an expired option is the same intrinsic
      // value that the expiry curve uses.
      EXPECT_EQ(r->today_payoff[i].pnl, r->expiry_payoff[i].pnl);
    }
  }
  // 301 seconds before the cut-off the option is still alive.
  auto alive =
      compute_payoff(request(100.0, {leg(LegKind::Ce, 105, 10, std::nullopt)}), kExpiry - 301s);
  ASSERT_TRUE(alive.has_value());
  // The fallback of 20% shows that the leg went through the live path; an expired one would report
  // 0.
  EXPECT_EQ(alive->legs[0].iv, 0.2);
  // After the cut-off the time is 0, not negative.
  auto past = compute_payoff(request(100.0, {leg(LegKind::Ce, 95, 10, 5.0)}), kExpiry + 24h);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->legs[0].iv, 0.0);
}

// One leg has no quote, and another has one that no volatility can explain, since a call cannot be
// worth more than its underlying. Both fall back to 20% and are marked as estimated.
TEST(Payoff, FallbackVolatilityAndFuturesWithoutQuote) {
  const double t = 0.04;
  auto put = leg(LegKind::Pe, 98, -75, std::nullopt, 3);
  auto unreachable = leg(LegKind::Ce, 100, 75, 150.0, 3);  // a call above the spot
  auto fut = leg(LegKind::Fut, 0, 25, std::nullopt, 99);
  fut.symbol = "NIFTYFUT";
  auto r = compute_payoff(request(100.0, {put, unreachable, fut}), before_expiry(t));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->legs[0].iv, 0.2);
  EXPECT_TRUE(r->legs[0].estimated);
  EXPECT_EQ(r->legs[1].iv, 0.2);
  EXPECT_TRUE(r->legs[1].estimated);
  // A future has no volatility, so it reports 0 and is not marked as estimated even without a
  // quote.
  EXPECT_EQ(r->legs[2].iv, 0.0);
  EXPECT_FALSE(r->legs[2].estimated);
  EXPECT_FALSE(r->legs[2].model_underlying.has_value());
  // A future without its own quote takes its Greeks at the spot.
  ASSERT_TRUE(r->legs[2].greeks.has_value());
  EXPECT_EQ(r->legs[2].greeks->delta, 1.0);
  // The whole list is compared, so the warnings must follow the order of the positions.
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{
                estimated_warning(put.symbol), estimated_warning(unreachable.symbol),
                "NIFTYFUT: Today's futures P&L needs this contract's market quote; expiry payoff "
                "remains available."}));
  // A single future without a quote removes today's curve completely, since a partial total would
  // mislead. The expiry curve needs no quotes and stays.
  EXPECT_TRUE(r->today_payoff.empty());
  EXPECT_EQ(r->expiry_payoff.size(), 11u);
  EXPECT_TRUE(r->greeks.has_value());
}

// A model underlying is enough for volatility and Greeks, but today's curve also needs the spot,
// because its points are shifted relative to it.
TEST(Payoff, SpotMissingButModelUnderlyingPresent) {
  const double t = 0.04;
  auto a = leg(LegKind::Ce, 101, 10, black_scholes_price(100, 101, t, 0, 0.2, false));
  auto b = leg(LegKind::Pe, 99, 10, std::nullopt);
  auto req = request(std::nullopt, {a, b});
  req.model_underlying = 100.0;
  req.quotes_stale = true;  // without a spot the flag alone raises no warning
  auto r = compute_payoff(req, before_expiry(t));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->spot.has_value());
  ASSERT_TRUE(r->legs[0].iv.has_value());
  EXPECT_NEAR(*r->legs[0].iv, 0.2, 1e-7);
  EXPECT_TRUE(r->legs[0].greeks.has_value());
  // With no spot the range centres on a strike, here 101, with 10% on either side.
  EXPECT_NEAR(r->range.min, 101 * 0.9, 1e-9);
  EXPECT_NEAR(r->range.max, 101 * 1.1, 1e-9);
  EXPECT_TRUE(r->today_payoff.empty());
  EXPECT_EQ(r->expiry_payoff.size(), 11u);  // 101 is on the grid
  ASSERT_FALSE(r->warnings.empty());
  // The warning about the missing spot comes after those of the single legs.
  EXPECT_EQ(r->warnings.back(), kNoSpot);
  EXPECT_EQ(r->warnings.front(), estimated_warning(b.symbol));
  EXPECT_TRUE(r->greeks.has_value());
}

// With neither a spot nor a model underlying the volatility stays empty. The leg is not marked as
// estimated, so the missing spot is the only warning.
TEST(Payoff, NoUnderlyingAtAll) {
  auto a = leg(LegKind::Ce, 100, 10, 4.0);
  auto r = compute_payoff(request(std::nullopt, {a}), before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->legs[0].iv.has_value());
  EXPECT_FALSE(r->legs[0].greeks.has_value());
  EXPECT_FALSE(r->legs[0].model_underlying.has_value());
  EXPECT_FALSE(r->legs[0].estimated);
  EXPECT_FALSE(r->greeks.has_value());
  EXPECT_NEAR(r->range.min, 90, 1e-9);
  EXPECT_EQ(r->warnings, std::vector<std::string>{kNoSpot});
  // An expired option still reports iv 0, but without a price it has no Greeks.
  auto expired = compute_payoff(request(std::nullopt, {a}), kExpiry - 100s);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->legs[0].iv, 0.0);
  EXPECT_FALSE(expired->legs[0].greeks.has_value());
  EXPECT_FALSE(expired->legs[0].model_underlying.has_value());
  // Spot not positive counts as missing.
  auto zero = compute_payoff(request(0.0, {a}), before_expiry(0.04));
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->spot.has_value());
  // Only a future open and no spot: no strike to centre on, so no curves and no warning.
  auto fut = compute_payoff(request(std::nullopt, {leg(LegKind::Fut, 0, 1, std::nullopt)}),
                            before_expiry(0.04));
  ASSERT_TRUE(fut.has_value());
  EXPECT_TRUE(fut->expiry_payoff.empty());
  EXPECT_EQ(fut->range.max, 0);
  EXPECT_EQ(fut->warnings.size(), 1u);  // the futures warning only
}

// The request's flag counts only with a spot, and a leg's flag only when that leg has a quote: a
// price that was never received cannot be stale.
TEST(Payoff, StaleWarning) {
  struct Case {
    std::optional<double> spot;
    bool request_stale;
    bool leg_stale;
    std::optional<double> quote;
    bool warned;
  };
  const std::vector<Case> cases = {
      {100.0, true, false, 4.0, true},           {100.0, false, true, 4.0, true},
      {100.0, false, true, std::nullopt, false}, {100.0, false, false, 4.0, false},
      {std::nullopt, true, false, 4.0, false},   {std::nullopt, false, true, 4.0, true},
  };
  for (const auto& c : cases) {
    auto p = leg(LegKind::Ce, 100, 1, c.quote);
    p.quote_stale = c.leg_stale;
    auto req = request(c.spot, {p});
    req.quotes_stale = c.request_stale;
    auto r = compute_payoff(req, before_expiry(0.04));
    ASSERT_TRUE(r.has_value());
    // Counting, rather than searching, also shows that the warning is not repeated.
    EXPECT_EQ(std::count(r->warnings.begin(), r->warnings.end(), kStale), c.warned ? 1 : 0);
  }
  // With no positions the request's flag and the spot decide.
  auto req = request(100.0, {});
  req.quotes_stale = true;
  auto r = compute_payoff(req, before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->warnings, std::vector<std::string>{kStale});
}

// The inputs are finite and pass the metadata check, but ten times 1e308 exceeds the largest
// double, about 1.8e308. The overflow is caught on the finished curve, with a different error for
// each curve.
TEST(Payoff, NonFiniteCurves) {
  // A future quoted near the double limit overflows today's value only.
  auto fut = leg(LegKind::Fut, 0, 10, 1e308);
  auto today = compute_payoff(request(100.0, {fut}), before_expiry(0.04));
  ASSERT_FALSE(today.has_value());
  EXPECT_EQ(today.error(), "Payoff model produced a non-finite value");
  // An entry price near the limit overflows the expiry curve; no today curve without a spot.
  auto call = leg(LegKind::Ce, 100, 10, std::nullopt, -1e308);
  auto req = request(std::nullopt, {call});
  req.model_underlying = 100.0;
  auto expiry = compute_payoff(req, before_expiry(0.04));
  ASSERT_FALSE(expiry.has_value());
  EXPECT_EQ(expiry.error(), "Invalid payoff position totals");
}

// Two intervals around the spot give three points. The member counts make a newly added or dropped
// response member fail here.
TEST(Payoff, ResultJson) {
  auto p = leg(LegKind::Pe, 100, -1, std::nullopt, 2.5);
  auto r = compute_payoff(request(100.0, {p}, 2), before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  const auto j = payoff_response_to_json(*r);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["underlying"], "NIFTY");
  EXPECT_EQ(j["expiry"], "2025-03-27");
  EXPECT_EQ(j["spot"], 100.0);
  EXPECT_EQ(j["expiry_payoff"].size(), 3u);
  EXPECT_EQ(j["expiry_payoff"][0].size(), 2u);
  EXPECT_TRUE(j["expiry_payoff"][0].contains("price"));
  const auto& l = j["legs"][0];
  EXPECT_EQ(l["option_type"], "PE");
  EXPECT_EQ(l["net_qty"], -1);
  EXPECT_TRUE(l["ltp"].is_null());
  EXPECT_EQ(l["iv"], 0.2);
  EXPECT_EQ(l["estimated"], true);
  EXPECT_EQ(l["lot_size"], 75);
  EXPECT_EQ(l["greeks"].size(), 6u);
  EXPECT_EQ(l.size(), 15u);
  EXPECT_EQ(j.size(), 11u);
  // The value alone would not show whether 0 was written as an integer, so the type is checked.
  EXPECT_TRUE(j["booked_pnl"].is_number_float());
  // A default result writes its missing values as null, while the list of legs stays an empty
  // array.
  auto empty = payoff_response_to_json(PayoffResult{});
  EXPECT_TRUE(empty["spot"].is_null());
  EXPECT_TRUE(empty["greeks"].is_null());
  EXPECT_TRUE(empty["expiry"].is_null());
  EXPECT_TRUE(empty["legs"].is_array());
}

// ordered_json iterates in insertion order, whereas the plain json type sorts its keys and would
// hide a change of order.
std::vector<std::string> member_names(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Payoff, ResponseMembersKeepTheirRecordOrder) {
  auto p = leg(LegKind::Ce, 100, 2, 5.0);
  auto r = compute_payoff(request(100.0, {p}, 2), before_expiry(0.04));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->greeks.has_value());
  const auto j = payoff_response_to_json(*r);
  EXPECT_EQ(
      member_names(j),
      (std::vector<std::string>{"success", "underlying", "expiry", "spot", "range", "expiry_payoff",
                                "today_payoff", "legs", "greeks", "booked_pnl", "warnings"}));
  EXPECT_EQ(member_names(j["range"]), (std::vector<std::string>{"min", "max"}));
  EXPECT_EQ(member_names(j["expiry_payoff"][0]), (std::vector<std::string>{"price", "pnl"}));
  EXPECT_EQ(
      member_names(j["legs"][0]),
      (std::vector<std::string>{"symbol", "exchange", "product", "expiry", "strike", "option_type",
                                "net_qty", "multiplier", "lot_size", "avg_price", "ltp", "iv",
                                "greeks", "estimated", "model_underlying"}));
  // The portfolio's Greeks and those of a leg must list their members in the same order.
  const std::vector<std::string> greeks{"iv", "delta", "gamma", "theta", "vega", "rho"};
  EXPECT_EQ(member_names(j["greeks"]), greeks);
  EXPECT_EQ(member_names(j["legs"][0]["greeks"]), greeks);
  const std::string text = foundation::json::write(j);
  // A reverse search limited to position 0 can only match at the start, so this tests the
  // beginning of the text without fixing the computed range.
  EXPECT_EQ(text.rfind(R"({"success":true,"underlying":"NIFTY","expiry":"2025-03-27","spot":100.0,)"
                       R"("range":{"min":)",
                       0),
            0u)
      << text;
}

// JSON has no notation for NaN or infinity, so such numbers must turn into null while the rest of
// the response stays intact. The whole text is compared, which also fixes that a zero float is
// written as 0.0.
TEST(Payoff, ResponseWritesNonFiniteNumbersAsNull) {
  PayoffResult r;
  r.expiry_payoff.push_back({100.0, std::numeric_limits<double>::quiet_NaN()});
  r.booked_pnl = std::numeric_limits<double>::infinity();
  EXPECT_EQ(foundation::json::write(payoff_response_to_json(r)),
            R"({"success":true,"underlying":"","expiry":null,"spot":null,)"
            R"("range":{"min":0.0,"max":0.0},"expiry_payoff":[{"price":100.0,"pnl":null}],)"
            R"("today_payoff":[],"legs":[],"greeks":null,"booked_pnl":null,"warnings":[]})");
}

// The quantity both bought and sold is booked at the difference of the average prices, times the
// multiplier. With 75 bought for 7500 and 50 sold for 5500 the averages are 100 and 110, so 2 * 10
// * 50 = 1000 is booked and the remaining 25 keep the entry price 100. A net short keeps the
// average selling price instead.
TEST(BookedPnl, FromBuyAndSellTotals) {
  struct Case {
    std::int64_t net;
    double mult;
    std::int64_t buy_qty, sell_qty;
    double buy_amt, sell_amt;
    double entry, booked;
  };
  // No computed result in the table equals these values, so they prove that the fallback was used.
  // It applies when the totals contradict the net quantity, when a quantity or amount is negative
  // or NaN, or when a traded quantity has an amount of zero.
  const double f_entry = -1, f_booked = -2;  // the fallbacks
  const std::vector<Case> cases = {
      {0, 1, 50, 50, 5000, 5500, 0, 500},
      {25, 2, 75, 50, 7500, 5500, 100, 2 * (110 - 100) * 50.0},
      {-25, 1, 50, 75, 5000, 9000, 120, (120 - 100) * 50.0},
      {10, 1, 10, 0, 1000, 0, 100, 0},
      {50, 1, 50, 25, 5000, 2500, f_entry, f_booked},  // buy - sell != net
      {0, 1, -5, -5, 100, 100, f_entry, f_booked},
      {0, 1, 5, 5, kNotANumber, 100, f_entry, f_booked},
      {0, 1, 5, 5, 0, 100, f_entry, f_booked},
      {0, 1, 5, 5, 100, -1, f_entry, f_booked},
      {0, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto b =
        booked_pnl(c.net, c.mult, c.buy_qty, c.sell_qty, c.buy_amt, c.sell_amt, f_entry, f_booked);
    EXPECT_DOUBLE_EQ(b.entry_price, c.entry) << c.net << " " << c.buy_qty << " " << c.sell_qty;
    EXPECT_DOUBLE_EQ(b.booked, c.booked) << c.net << " " << c.buy_qty << " " << c.sell_qty;
  }
}

// The forward is strike + call - put. The pair at 95 gives 95 + 7 - 1.5 = 100.5 and the one at 105
// gives 105 + 2 - 6 = 101. A spot of 100 is equally far from both, and a spot of 101 is nearer to
// 105.
TEST(SyntheticForward, NearestQualifyingPair) {
  using Q = ForwardQuote;
  const std::vector<Q> chain = {{95, 7, QuoteKind::Call},
                                {105, 2, QuoteKind::Call},
                                {95, 1.5, QuoteKind::Put},
                                {105, 6, QuoteKind::Put}};
  EXPECT_EQ(synthetic_forward(100, chain), 100.5);  // tie: the earlier call
  EXPECT_EQ(synthetic_forward(101, chain), 101.0);
  EXPECT_EQ(synthetic_forward(100, {{95, 7, QuoteKind::Call}, {105, 2, QuoteKind::Call}}),
            std::nullopt);
  // The first put at the strike with a usable price is taken.
  EXPECT_EQ(synthetic_forward(100, {{100, 5, QuoteKind::Call},
                                    {100, 0, QuoteKind::Put},
                                    {100, 4, QuoteKind::Put},
                                    {100, 1, QuoteKind::Put}}),
            101.0);
  // Unusable calls, other kinds and non-positive forwards are skipped.
  EXPECT_EQ(synthetic_forward(100, {{100, kNotANumber, QuoteKind::Call},
                                    {100, 5, QuoteKind::Other},
                                    {10, 1, QuoteKind::Call},
                                    {10, 20, QuoteKind::Put},
                                    {100, 3, QuoteKind::Put}}),
            std::nullopt);
}

// The forward as a plain scan finds it: for each call in order, the first usable put at its strike.
TEST(SyntheticForward, SameAsAScanOfTheChain) {
  const auto scan = [](double spot, const std::vector<ForwardQuote>& quotes) {
    // NaN fails the comparison with 0, and infinity fails the second test.
    const auto usable = [](double v) { return v > 0 && std::isfinite(v); };
    std::optional<double> best;
    double best_distance = 0;
    for (const ForwardQuote& call : quotes) {
      if (call.kind != QuoteKind::Call || !usable(call.strike) || !usable(call.price)) continue;
      const auto put = std::find_if(quotes.begin(), quotes.end(), [&](const ForwardQuote& q) {
        return q.kind == QuoteKind::Put && q.strike == call.strike && usable(q.price);
      });
      if (put == quotes.end()) continue;
      const double forward = call.strike + call.price - put->price;
      // The check comes after the put has been chosen, so an unusable forward drops the call and
      // no later put at that strike is tried.
      if (!usable(forward)) continue;
      // The strict comparison keeps the earlier call when two strikes are equally far from the
      // spot.
      if (!best || std::fabs(call.strike - spot) < best_distance) {
        best = forward;
        best_distance = std::fabs(call.strike - spot);
      }
    }
    return best;
  };
  std::mt19937_64 random(20261221);
  // Returns 0 to n - 1, so n must be above zero. Used for the chain length it can give 0, which
  // covers an empty chain.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<double> odd = {0, -5, kNotANumber, kInfinity};
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<ForwardQuote> quotes;
    for (int i = 0, n = pick(60); i < n; ++i) {
      // Few strikes, so that pairs, repeats and ties are common; now and then an unusable value.
      const double strike = pick(10) == 0 ? odd[pick(4)] : 100.0 + 5.0 * pick(12);
      const double price = pick(8) == 0 ? odd[pick(4)] : 0.5 * (1 + pick(40));
      const QuoteKind kind = pick(9) == 0   ? QuoteKind::Other
                             : pick(2) == 0 ? QuoteKind::Call
                                            : QuoteKind::Put;
      quotes.push_back({strike, price, kind});
    }
    // Strikes lie 5 apart from 100 upward. 102.5 plus a multiple of 5 falls midway between two of
    // them and forces ties, while taking off 2.5 puts the spot exactly on a strike.
    const double spot = 102.5 + 5.0 * pick(10) - (pick(2) == 0 ? 2.5 : 0.0);
    const auto got = synthetic_forward(spot, quotes);
    const auto want = scan(spot, quotes);
    ASSERT_EQ(got.has_value(), want.has_value()) << "trial " << trial;
    if (got) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want))
          << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace broker_core::payoff
