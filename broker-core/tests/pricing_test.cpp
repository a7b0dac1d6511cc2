#include "broker-core/src/payoff/pricing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace broker_core::payoff {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Closed-form Black-Scholes with the C library's erfc: an oracle independent of the kernel's
// polynomial erf.
double ref_cdf(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}
double ref_pdf(double x) {
  return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI);
}

struct RefOption {
  double price, delta, gamma, annual_theta, vega, rho;
};

double ref_price(double s, double k, double t, double r, double v, bool put) {
  const double d1 = (std::log(s / k) + (r + 0.5 * v * v) * t) / (v * std::sqrt(t));
  const double d2 = d1 - v * std::sqrt(t);
  const double df = std::exp(-r * t);
  return put ? k * df * ref_cdf(-d2) - s * ref_cdf(-d1) : s * ref_cdf(d1) - k * df * ref_cdf(d2);
}

RefOption reference(double s, double k, double t, double r, double v, bool put) {
  const double d1 = (std::log(s / k) + (r + 0.5 * v * v) * t) / (v * std::sqrt(t));
  const double d2 = d1 - v * std::sqrt(t);
  const double df = std::exp(-r * t);
  RefOption o;
  o.price = ref_price(s, k, t, r, v, put);
  o.gamma = ref_pdf(d1) / (s * v * std::sqrt(t));
  o.vega = s * ref_pdf(d1) * std::sqrt(t);
  const double decay = -s * ref_pdf(d1) * v / (2 * std::sqrt(t));
  if (put) {
    o.delta = ref_cdf(d1) - 1;
    o.annual_theta = decay + r * k * df * ref_cdf(-d2);
    o.rho = -k * t * df * ref_cdf(-d2);
  } else {
    o.delta = ref_cdf(d1);
    o.annual_theta = decay - r * k * df * ref_cdf(d2);
    o.rho = k * t * df * ref_cdf(d2);
  }
  return o;
}

// The polynomial erf is within 1.5e-7 of erf, so N is within 7.5e-8 of the true distribution and
// anything linear in N inherits that error times its coefficient.
constexpr double kCdfError = 7.5e-8;
double price_tolerance(double s, double k) {
  return (s + k) * kCdfError + 1e-10;
}
double rel(double v) {
  return 1e-9 * std::max(1.0, std::fabs(v));
}

struct GridPoint {
  double s, k, t, r, v;
  bool put;
};

std::vector<GridPoint> grid() {
  std::vector<GridPoint> out;
  for (double s : {80.0, 100.0, 125.0, 22500.0})
    for (double m : {0.8, 0.95, 1.0, 1.05, 1.25})
      for (double t : {1.0 / 365, 7.0 / 365, 30.0 / 365, 0.5, 2.0})
        for (double r : {0.0, 0.06})
          for (double v : {0.08, 0.2, 0.45, 1.2})
            for (bool put : {false, true}) out.push_back({s, s * m, t, r, v, put});
  return out;
}

#define TRACE_POINT(p)                                                                 \
  SCOPED_TRACE(testing::Message() << "S=" << (p).s << " K=" << (p).k << " T=" << (p).t \
                                  << " r=" << (p).r << " v=" << (p).v << " put=" << (p).put)

TEST(Pricing, ErfApproximationStaysWithinItsBound) {
  for (double z = -6; z <= 6; z += 0.01) {
    EXPECT_NEAR(erf_approx(z), std::erf(z), 1.5e-7) << z;
    EXPECT_EQ(erf_approx(-z), -erf_approx(z));
  }
  // The fixed polynomial, not the library's erf: at zero it leaves its 1e-9 residue.
  EXPECT_NEAR(erf_approx(0.0), 1e-9, 1e-15);
}

TEST(Pricing, PriceAndRawGreeksMatchClosedFormOverGrid) {
  for (const auto& p : grid()) {
    TRACE_POINT(p);
    const auto ref = reference(p.s, p.k, p.t, p.r, p.v, p.put);
    const double df = std::exp(-p.r * p.t);
    EXPECT_NEAR(black_scholes_price(p.s, p.k, p.t, p.r, p.v, p.put), ref.price,
                price_tolerance(p.s, p.k));
    const auto g = black_scholes_greeks(p.s, p.k, p.t, p.r, p.v, p.put);
    EXPECT_NEAR(g.delta, ref.delta, kCdfError);
    EXPECT_NEAR(g.gamma, ref.gamma, rel(ref.gamma));  // density only: exact up to rounding
    EXPECT_NEAR(g.vega, ref.vega, rel(ref.vega));
    EXPECT_NEAR(g.theta, ref.annual_theta, p.r * p.k * df * kCdfError + rel(ref.annual_theta));
    EXPECT_NEAR(g.rho, ref.rho, p.k * p.t * df * kCdfError + rel(ref.rho));
  }
}

TEST(Pricing, PublishedGreeksMatchClosedFormOverGrid) {
  for (const auto& p : grid()) {
    TRACE_POINT(p);
    const auto ref = reference(p.s, p.k, p.t, p.r, p.v, p.put);
    const auto g = compute_greeks(p.v, p.s, p.k, p.t, p.r, p.put);
    ASSERT_TRUE(g.has_value());
    const double df = std::exp(-p.r * p.t);
    // Each member is off by at most half its last decimal plus the kernel's erf error.
    EXPECT_EQ(g->iv, round_to(p.v, 4));
    EXPECT_NEAR(g->delta, ref.delta, 0.5e-4 + kCdfError);
    EXPECT_NEAR(g->gamma, ref.gamma, 0.5e-5 + rel(ref.gamma));
    EXPECT_NEAR(g->vega, ref.vega / 100, 0.5e-2 + rel(ref.vega));
    EXPECT_NEAR(g->rho, ref.rho / 100, 0.5e-3 + p.k * p.t * df * kCdfError / 100);
    const double t1 = std::max(p.t - 1.0 / 365, 0.0);
    const double p1 = t1 > 0 ? ref_price(p.s, p.k, t1, p.r, p.v, p.put)
                             : std::max(p.put ? p.k - p.s : p.s - p.k, 0.0);
    EXPECT_NEAR(g->theta, p1 - ref.price, 0.5e-2 + 2 * price_tolerance(p.s, p.k));

    const auto kotak = compute_greeks(p.v, p.s, p.k, p.t, p.r, p.put, ThetaRule::AnnualOver365);
    ASSERT_TRUE(kotak.has_value());
    EXPECT_NEAR(kotak->theta, ref.annual_theta / 365,
                0.5e-2 + p.r * p.k * kCdfError / 365 + rel(ref.annual_theta));
    EXPECT_EQ(kotak->delta, g->delta);
    EXPECT_EQ(kotak->vega, g->vega);
  }
}

// The published Greeks as the kernel's two public formulas give them, each term recomputed per
// call, rounded with std::pow's scales: what compute_greeks must equal to the bit.
Greeks composed_greeks(double v, double s, double k, double t, double r, bool put, ThetaRule rule) {
  const auto round_pow = [](double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
  };
  const RawGreeks raw = black_scholes_greeks(s, k, t, r, v, put);
  double theta = raw.theta / 365.0;
  if (rule == ThetaRule::OneDayDecay) {
    const double t1 = std::max(t - 0.0027397260273972603, 0.0);
    const double p1 =
        t1 != 0.0 ? black_scholes_price(s, k, t1, r, v, put) : std::max(put ? k - s : s - k, 0.0);
    theta = p1 - black_scholes_price(s, k, t, r, v, put);
  }
  return Greeks{round_pow(v, 4),     round_pow(raw.delta, 4),        round_pow(raw.gamma, 5),
                round_pow(theta, 2), round_pow(raw.vega / 100.0, 2), round_pow(raw.rho / 100.0, 3)};
}

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// The grid and 20,000 random points.
std::vector<GridPoint> grid_and_random_points() {
  std::mt19937_64 random(20261219);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  std::vector<GridPoint> points = grid();
  for (int i = 0; i < 20000; ++i) {
    const double s = uniform(50.0, 60000.0);
    // Times inside the last day as well, and volatilities down to where the density underflows.
    const double t = i % 4 == 0 ? uniform(1e-6, 0.0027397260273972603) : uniform(1e-4, 3.0);
    points.push_back(
        {s, s * uniform(0.5, 1.6), t, uniform(-0.02, 0.12), uniform(1e-3, 4.5), i % 2 == 0});
  }
  return points;
}

TEST(Pricing, PublishedGreeksAreTheComposedFormulasToTheBit) {
  for (const auto& p : grid_and_random_points()) {
    for (const ThetaRule rule : {ThetaRule::OneDayDecay, ThetaRule::AnnualOver365}) {
      const auto g = compute_greeks(p.v, p.s, p.k, p.t, p.r, p.put, rule);
      ASSERT_TRUE(g.has_value());
      const Greeks want = composed_greeks(p.v, p.s, p.k, p.t, p.r, p.put, rule);
      const auto same = [](double a, double b) { return bits(a) == bits(b); };
      if (same(g->iv, want.iv) && same(g->delta, want.delta) && same(g->gamma, want.gamma) &&
          same(g->theta, want.theta) && same(g->vega, want.vega) && same(g->rho, want.rho)) {
        continue;
      }
      TRACE_POINT(p);
      FAIL() << "theta rule " << static_cast<int>(rule);
    }
  }
}

TEST(Pricing, SpotPricerIsThePriceFormulaToTheBit) {
  for (const auto& leg : grid_and_random_points()) {
    const SpotPricer pricer(leg.k, leg.t, leg.r, leg.v, leg.put);
    // Spots from far below to far above the strike, where the tails round to 0 and 1.
    for (int step = 0; step <= 50; ++step) {
      const double s = leg.k * (0.05 + step * 0.08);
      const double want = black_scholes_price(s, leg.k, leg.t, leg.r, leg.v, leg.put);
      if (bits(pricer.price(s)) == bits(want)) continue;
      TRACE_POINT(leg);
      FAIL() << "at spot " << s << ": " << pricer.price(s) << " against " << want;
    }
  }
}

// The approximation's formula as it stands, every term computed: erf_approx must equal it to the
// bit, in its tails as well.
TEST(Pricing, ErfIsItsPolynomialToTheBit) {
  const auto plain = [](double z) {
    const double x = std::fabs(z);
    const double t = 1.0 / (1.0 + 0.3275911 * x);
    const double poly =
        t * (0.254829592 +
             t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
    const double y = 1.0 - poly * std::exp(-x * x);
    return z < 0 ? -y : y;
  };
  std::vector<double> zs = {0.0,
                            -0.0,
                            kInf,
                            -kInf,
                            6.5,
                            -6.5,
                            std::nextafter(6.5, 0.0),
                            std::numeric_limits<double>::max(),
                            5e-324};
  for (double x = 0; x < 40; x += 1.0 / 1024) {
    zs.push_back(x);
    zs.push_back(-x);
  }
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 100000; ++i)
    zs.push_back(std::uniform_real_distribution(-12.0, 12.0)(random));
  for (const double z : zs) {
    ASSERT_EQ(bits(erf_approx(z)), bits(plain(z))) << "at " << z;
  }
  EXPECT_TRUE(std::isnan(erf_approx(kNaN)));
}

TEST(Pricing, RoundingScalesAreThePowersOfTen) {
  // The small scales come from a table; every other from std::pow, as they all once did.
  for (int decimals = -4; decimals <= 12; ++decimals) {
    for (const double v : {0.12345678912345, -2.5e-3, 1234.56789, 0.06955, 1e-9, -7.77777777}) {
      const double scale = std::pow(10.0, decimals);
      EXPECT_EQ(bits(round_to(v, decimals)), bits(std::round(v * scale) / scale))
          << v << " to " << decimals;
    }
  }
}

TEST(Pricing, PublishedGreeksOfKnownOptions) {
  struct Case {
    double s, k, t, r, v;
    bool put;
    ThetaRule rule;
    Greeks expect;
  };
  const std::vector<Case> cases = {
      {100,
       100,
       30.0 / 365,
       0,
       0.2,
       false,
       ThetaRule::OneDayDecay,
       {0.2, 0.5114, 0.06955, -0.04, 0.11, 0.04}},
      {100,
       100,
       30.0 / 365,
       0,
       0.2,
       true,
       ThetaRule::OneDayDecay,
       {0.2, -0.4886, 0.06955, -0.04, 0.11, -0.042}},
  };
  for (const auto& c : cases) {
    auto g = compute_greeks(c.v, c.s, c.k, c.t, c.r, c.put, c.rule);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, c.expect) << "put=" << c.put;
  }
  auto decay = compute_greeks(0.3, 100, 100, 2.0 / 365, 0.1, false);
  auto annual = compute_greeks(0.3, 100, 100, 2.0 / 365, 0.1, false, ThetaRule::AnnualOver365);
  ASSERT_TRUE(decay && annual);
  EXPECT_EQ(decay->theta, -0.27);
  EXPECT_EQ(annual->theta, -0.24);
}

TEST(Pricing, ThetaInsideTheLastDayDecaysToIntrinsic) {
  const double t = 0.5 / 365;
  for (bool put : {false, true}) {
    const double strike = put ? 99.5 : 100.5;  // out of the money
    const auto g = compute_greeks(0.5, 100, strike, t, 0, put);
    ASSERT_TRUE(g.has_value());
    const double price = black_scholes_price(100, strike, t, 0, 0.5, put);
    ASSERT_GT(price, 0.01);
    EXPECT_EQ(g->theta, round_to(-price, 2));
  }
  // In the money the decay ends at the undiscounted intrinsic value.
  const auto itm = compute_greeks(0.25, 100, 95, t, 0.06, false);
  ASSERT_TRUE(itm.has_value());
  EXPECT_EQ(itm->theta, round_to(5.0 - black_scholes_price(100, 95, t, 0.06, 0.25, false), 2));
}

TEST(Pricing, ValidationMessagesNameTheFirstBadInput) {
  struct Case {
    double v, s, k, t, r;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0.2, 0, 100, 0.1, 0, "spot must be positive and finite, got 0"},
      {0.2, -1, 0, 0.1, 0, "spot must be positive and finite, got -1"},
      {0.2, kInf, 100, 0.1, 0, "spot must be positive and finite, got inf"},
      {0.2, 100, kNaN, 0.1, 0, "strike must be positive and finite, got NaN"},
      {0.2, 100, 100, -0.0, 0, "time_to_expiry must be positive and finite, got -0"},
      {0.2, 100, 100, 0.5, kNaN, "risk_free_rate must be finite, got NaN"},
      {0.2, 100, 100, 0.5, -kInf, "risk_free_rate must be finite, got -inf"},
      {-0.2, 100, 100, 0.5, 0, "iv must be positive and finite, got -0.2"},
      {0, 100, 100, 0.5, 0, "iv must be positive and finite, got 0"},
  };
  for (const auto& c : cases) {
    auto g = compute_greeks(c.v, c.s, c.k, c.t, c.r, false);
    ASSERT_FALSE(g.has_value()) << c.message;
    EXPECT_EQ(g.error(), c.message);
  }
  // Rates may be negative; only finiteness is checked.
  EXPECT_TRUE(compute_greeks(0.2, 100, 100, 0.5, -0.01, false).has_value());
}

TEST(Pricing, PlainDecimalNeverUsesAnExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-12.5, "-12.5"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(plain_decimal(v), text);
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

TEST(Pricing, RoundingHalvesAwayFromZero) {
  EXPECT_EQ(round_to(0.12345, 4), 0.1235);
  EXPECT_EQ(round_to(-0.12345, 4), -0.1235);
  EXPECT_EQ(round_to(0.125, 2), 0.13);
  EXPECT_EQ(round_to(-0.125, 2), -0.13);
  EXPECT_EQ(round_to(0.06955, 5), 0.06955);
}

TEST(ImpliedVolatility, InputErrors) {
  struct Case {
    double price, s, k, t, r;
    bool put;
    std::string message;
  };
  const double df = std::exp(-0.06 * 0.5);
  const std::vector<Case> cases = {
      {0, 100, 100, 0.5, 0, false, "market_price must be positive and finite, got 0"},
      {kNaN, 100, 100, 0.5, 0, false, "market_price must be positive and finite, got NaN"},
      {5, 0, 100, 0.5, 0, false, "spot must be positive and finite, got 0"},
      {5, 100, 100, 0, 0, false, "time_to_expiry must be positive and finite, got 0"},
      // at or below the discounted intrinsic value
      {100 - 90 * df, 100, 90, 0.5, 0.06, false, "market price must exceed intrinsic value"},
      {9, 100, 90, 0.5, 0.0, false, "market price must exceed intrinsic value"},
      {10, 90, 100, 0.5, 0.0, true, "market price must exceed intrinsic value"},
  };
  for (const auto& c : cases) {
    auto iv = implied_volatility(c.price, c.s, c.k, c.t, c.r, c.put);
    ASSERT_FALSE(iv.has_value()) << c.message;
    EXPECT_EQ(iv.error(), IvError::invalid(c.message));
  }
  // Just above the discounted intrinsic value is solvable in principle.
  EXPECT_TRUE(implied_volatility(100 - 90 * df + 0.5, 100, 90, 0.5, 0.06, false).has_value());
}

TEST(ImpliedVolatility, NewtonRecoversTheVolatility) {
  for (bool put : {false, true}) {
    const double price = black_scholes_price(100, 105, 0.25, 0.05, 0.35, put);
    auto iv = implied_volatility(price, 100, 105, 0.25, 0.05, put);
    ASSERT_TRUE(iv.has_value());
    EXPECT_NEAR(*iv, 0.35, 1e-8);
  }
}

TEST(ImpliedVolatility, DeepOutOfTheMoneyFallsThroughToBisection) {
  const double s = 100, k = 300, t = 0.01;
  // At the Newton start the vega is far below 1e-12, so only bisection can solve it.
  const double d1 = (std::log(s / k) + 0.125 * t) / (0.5 * std::sqrt(t));
  ASSERT_LT(normal_pdf(d1) * s * std::sqrt(t), 1e-12);
  // At sigma = 4 the root's vega (0.15) pins the volatility to 1e-4.
  const double market = black_scholes_price(s, k, t, 0, 4.0, false);
  ASSERT_GT(market, 1e-3);
  auto iv = implied_volatility(market, s, k, t, 0, false);
  ASSERT_TRUE(iv.has_value());
  EXPECT_LT(std::fabs(black_scholes_price(s, k, t, 0, *iv, false) - market), 1e-5);
  EXPECT_NEAR(*iv, 4.0, 1e-4);
}

// Prices that every volatility near the root reprices within the tolerance say nothing about the
// volatility: no value rather than the first bisection midpoint met.
TEST(ImpliedVolatility, UninformativePricesYieldNoVolatility) {
  struct Case {
    double k;
    bool solved;
    const char* why;
  };
  const double s = 100, t = 0.05, r = 0.06, sigma = 0.6;
  const std::vector<Case> cases = {
      // Deep in the money: time value 7.6e-6, below the 1e-5 price tolerance (the search used
      // to answer 0.625 here).
      {55, false, "time value below the tolerance"},
      // Time value 5e-5, above the tolerance, but vega 0.0016 at the root.
      {58, false, "vega 0.0016"},
      // Either side of a vega of 0.1 at the root.
      {67.5, false, "vega 0.094"},
      {68, true, "vega 0.110"},
  };
  for (const auto& c : cases) {
    const double market = black_scholes_price(s, c.k, t, r, sigma, false);
    auto iv = implied_volatility(market, s, c.k, t, r, false);
    if (c.solved) {
      ASSERT_TRUE(iv.has_value()) << c.why;
      EXPECT_NEAR(*iv, sigma, 1e-4) << c.why;
    } else {
      ASSERT_FALSE(iv.has_value()) << c.why << ": " << *iv;
      EXPECT_EQ(iv.error(), IvError::no_convergence()) << c.why;
    }
  }
  // The same far out of the money, where the volatility is large: vega 0.0084 at sigma = 3.
  const double far = black_scholes_price(100, 300, 0.01, 0, 3.0, false);
  auto none = implied_volatility(far, 100, 300, 0.01, 0, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), IvError::no_convergence());
}

// Just above the time-value threshold a well-pinned price still solves: the check is on the time
// value, not on the price.
TEST(ImpliedVolatility, TimeValueJustAboveTheToleranceStillSolves) {
  // An at-the-money option (intrinsic value 0) priced at 1.1e-5 a few minutes before expiry: the
  // root's vega is 0.2, so the price pins it.
  const double s = 100, k = 100, t = 2.5e-5, r = 0;
  const double market = 1.1e-5;
  auto iv = implied_volatility(market, s, k, t, r, false);
  ASSERT_TRUE(iv.has_value());
  EXPECT_LT(std::fabs(black_scholes_price(s, k, t, r, *iv, false) - market), 1e-5);
  auto below = implied_volatility(0.9e-5, s, k, t, r, false);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), IvError::no_convergence());
}

TEST(ImpliedVolatility, UnreachablePriceIsNotConverged) {
  // Above the spot no volatility reaches a call's price; Newton sticks at the upper clamp.
  auto call = implied_volatility(101, 100, 100, 0.1, 0, false);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), IvError::no_convergence());
  // A put above the discounted strike, likewise.
  auto put = implied_volatility(120, 100, 110, 0.1, 0, true);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), IvError::no_convergence());
  // A price above what the top volatility gives, but below the spot: also out of reach.
  const double top = black_scholes_price(100, 100, 0.01, 0, 5.0, false);
  auto high = implied_volatility(top + 0.01, 100, 100, 0.01, 0, false);
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error(), IvError::no_convergence());
  // The same through bisection: deep out of the money (no Newton step), priced above sigma = 5.
  const double deep_top = black_scholes_price(100, 300, 0.01, 0, 5.0, false);
  auto deep = implied_volatility(deep_top * 2, 100, 300, 0.01, 0, false);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), IvError::no_convergence());
}

TEST(ImpliedVolatility, RecoversClosedFormPricesOverGrid) {
  int solved = 0;
  for (const auto& p : grid()) {
    TRACE_POINT(p);
    const double market = ref_price(p.s, p.k, p.t, p.r, p.v, p.put);
    const double df = std::exp(-p.r * p.t);
    const double intrinsic = std::max(p.put ? p.k * df - p.s : p.s - p.k * df, 0.0);
    // Prices indistinguishable from intrinsic or from zero carry no volatility information.
    if (market - intrinsic < 1e-3) continue;
    auto iv = implied_volatility(market, p.s, p.k, p.t, p.r, p.put);
    ASSERT_TRUE(iv.has_value());
    ++solved;
    // The closed form reprices the solved volatility to within the kernel's erf error.
    EXPECT_NEAR(ref_price(p.s, p.k, p.t, p.r, *iv, p.put), market,
                1e-5 + 2 * price_tolerance(p.s, p.k));
    const double vega = reference(p.s, p.k, p.t, p.r, p.v, p.put).vega;
    if (vega > 1) {
      EXPECT_NEAR(*iv, p.v, (1e-5 + 2 * price_tolerance(p.s, p.k)) / vega * 2);
    }
  }
  EXPECT_GT(solved, 1200);
}

TEST(ImpliedVolatility, GreeksFromMarketPriceUseTheSolvedVolatility) {
  const double market = black_scholes_price(100, 95, 0.1, 0.06, 0.27, true);
  auto g = greeks_from_market_price(market, 100, 95, 0.1, 0.06, true);
  ASSERT_TRUE(g.has_value());
  auto direct = compute_greeks(0.27, 100, 95, 0.1, 0.06, true);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*g, *direct);
  EXPECT_EQ(g->iv, 0.27);
  auto bad = greeks_from_market_price(0.5, 100, 90, 0.1, 0.0, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), IvError::invalid("market price must exceed intrinsic value"));
}

TEST(Pricing, GreeksJsonHasSixKeysAndNullForNonFinite) {
  const Greeks g{0.2, 0.5114, 0.06955, -0.04, 0.11, kNaN};
  const auto j = greeks_to_json(g);
  EXPECT_EQ(
      j, nlohmann::json::parse(
             R"({"iv":0.2,"delta":0.5114,"gamma":0.06955,"theta":-0.04,"vega":0.11,"rho":null})"));
  EXPECT_TRUE(j["iv"].is_number_float());
}

TEST(Pricing, GreeksWrittenOverAValueAreTheGreeksJson) {
  const Greeks g{0.2, 0.5114, 0.06955, -0.04, 0.11, kNaN};
  const Greeks h{0.3, 0.4, kNaN, -0.05, 0.12, 0.01};
  // Over null, over the Greeks of another tick, over an object of other members.
  nlohmann::json out;
  write_greeks_into(out, g);
  EXPECT_EQ(out, greeks_to_json(g));
  write_greeks_into(out, h);
  EXPECT_EQ(out, greeks_to_json(h));
  nlohmann::json other = {{"price", 1.5}};
  write_greeks_into(other, h);
  EXPECT_EQ(other, greeks_to_json(h));
}

}  // namespace
}  // namespace broker_core::payoff
