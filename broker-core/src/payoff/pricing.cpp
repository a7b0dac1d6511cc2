#include "broker-core/src/payoff/pricing.h"

#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

namespace broker_core::payoff {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kOneDay = 0.0027397260273972603;  // 1/365 of a year
constexpr double kErfIsOne = 6.5;

constexpr double kSigmaLow = 1e-6;
constexpr double kSigmaHigh = 5.0;
constexpr int kNewtonSteps = 100;
constexpr int kBisectionSteps = 100;
constexpr double kNewtonTolerance = 1e-8;
constexpr double kPriceTolerance = 1e-5;
constexpr double kBracketTolerance = 1e-7;
// The volatility a root must be pinned to: a price within kPriceTolerance must not leave more
// than this much room either side of the root.
constexpr double kVolatilityResolution = 1e-4;

bool positive_finite(double v) {
  return v > 0 && std::isfinite(v);
}

struct D12 {
  double d1;
  double d2;
};

D12 d1_d2(double s, double k, double t, double r, double sigma) {
  const double vol_sqrt_t = sigma * std::sqrt(t);
  const double d1 = (std::log(s / k) + (r + sigma * sigma / 2.0) * t) / vol_sqrt_t;
  return {d1, d1 - vol_sqrt_t};
}

std::expected<void, std::string> validate_market(double s, double k, double t, double r) {
  if (!positive_finite(s)) {
    return std::unexpected("spot must be positive and finite, got " + plain_decimal(s));
  }
  if (!positive_finite(k)) {
    return std::unexpected("strike must be positive and finite, got " + plain_decimal(k));
  }
  if (!positive_finite(t)) {
    return std::unexpected("time_to_expiry must be positive and finite, got " + plain_decimal(t));
  }
  if (!std::isfinite(r)) {
    return std::unexpected("risk_free_rate must be finite, got " + plain_decimal(r));
  }
  return {};
}

// The published Greeks of one volatility: black_scholes_greeks and, for the one-day theta,
// black_scholes_price at t and t minus a day, with every term they share (log(S/K), d1 and d2,
// the discount, the normal values) computed once by the very operations they use, so each value
// is theirs to the bit.
Greeks greeks_unchecked(double sigma, double s, double k, double t, double r, bool is_put,
                        ThetaRule rule) {
  const double log_sk = std::log(s / k);
  const auto d_at = [&](double time, double vol_sqrt_time) {
    const double d1 = (log_sk + (r + sigma * sigma / 2.0) * time) / vol_sqrt_time;
    return D12{d1, d1 - vol_sqrt_time};
  };
  const double sqrt_t = std::sqrt(t);
  const auto [d1, d2] = d_at(t, sigma * sqrt_t);
  const double pdf = normal_pdf(d1);
  const double growth = std::exp(-r * t);
  const double discounted = k * growth;
  const double decay = -s * pdf * sigma / (2.0 * sqrt_t);
  const double cdf_d1 = normal_cdf(d1);
  RawGreeks raw;
  raw.gamma = pdf / (s * sigma * sqrt_t);
  raw.vega = s * pdf * sqrt_t;
  double price;  // at t
  if (is_put) {
    const double cdf_minus_d2 = normal_cdf(-d2);
    raw.delta = cdf_d1 - 1.0;
    raw.theta = decay + r * discounted * cdf_minus_d2;
    raw.rho = -k * t * growth * cdf_minus_d2;
    price = rule == ThetaRule::OneDayDecay ? discounted * cdf_minus_d2 - s * normal_cdf(-d1) : 0.0;
  } else {
    const double cdf_d2 = normal_cdf(d2);
    raw.delta = cdf_d1;
    raw.theta = decay - r * discounted * cdf_d2;
    raw.rho = k * t * growth * cdf_d2;
    price = s * cdf_d1 - discounted * cdf_d2;
  }
  double theta;
  if (rule == ThetaRule::AnnualOver365) {
    theta = raw.theta / 365.0;
  } else {
    const double t1 = std::max(t - kOneDay, 0.0);
    double p1;
    if (t1 != 0.0) {
      const auto [e1, e2] = d_at(t1, sigma * std::sqrt(t1));
      const double discounted_t1 = k * std::exp(-r * t1);
      p1 = is_put ? discounted_t1 * normal_cdf(-e2) - s * normal_cdf(-e1)
                  : s * normal_cdf(e1) - discounted_t1 * normal_cdf(e2);
    } else {
      p1 = is_put ? std::max(k - s, 0.0) : std::max(s - k, 0.0);
    }
    theta = p1 - price;
  }
  return Greeks{
      .iv = round_to(sigma, 4),
      .delta = round_to(raw.delta, 4),
      .gamma = round_to(raw.gamma, 5),
      .theta = round_to(theta, 2),
      .vega = round_to(raw.vega / 100.0, 2),
      .rho = round_to(raw.rho / 100.0, 3),
  };
}

// The bodies of erf_approx and normal_cdf, inlined into the curve pricer's loop.
[[gnu::always_inline]] inline double erf_of(double z) {
  const double x = std::fabs(z);
  // From 6.5 on the polynomial's term is below 2^-55 (the coefficients' magnitudes sum to under
  // 4.5, and e^-42.25 is under 5e-19), so 1 minus it rounds to 1 exactly: the exponential and
  // the division would give this very value.
  if (x >= kErfIsOne) return z < 0 ? -1.0 : 1.0;
  const double t = 1.0 / (1.0 + 0.3275911 * x);
  const double poly =
      t *
      (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double y = 1.0 - poly * std::exp(-x * x);
  return z < 0 ? -y : y;
}

[[gnu::always_inline]] inline double cdf_of(double x) {
  return (1.0 + erf_of(x / kSqrt2)) / 2.0;
}

}  // namespace

double erf_approx(double z) {
  return erf_of(z);
}

double normal_pdf(double x) {
  return std::exp(-x * x / 2.0) / kSqrt2Pi;
}

double normal_cdf(double x) {
  return cdf_of(x);
}

SpotPricer::SpotPricer(double strike, double t, double r, double sigma, bool is_put)
    : strike_(strike),
      vol_sqrt_t_(sigma * std::sqrt(t)),
      drift_((r + sigma * sigma / 2.0) * t),
      discounted_(strike * std::exp(-r * t)),
      is_put_(is_put) {}

double SpotPricer::price(double s) const {
  return price_at(s, std::log(s / strike_));
}

double SpotPricer::price_at(double s, double log_moneyness) const {
  const double d1 = (log_moneyness + drift_) / vol_sqrt_t_;
  const double d2 = d1 - vol_sqrt_t_;
  if (is_put_) return discounted_ * cdf_of(-d2) - s * cdf_of(-d1);
  return s * cdf_of(d1) - discounted_ * cdf_of(d2);
}

double black_scholes_price(double s, double k, double t, double r, double sigma, bool is_put) {
  const auto [d1, d2] = d1_d2(s, k, t, r, sigma);
  const double discounted = k * std::exp(-r * t);
  if (is_put) return discounted * normal_cdf(-d2) - s * normal_cdf(-d1);
  return s * normal_cdf(d1) - discounted * normal_cdf(d2);
}

RawGreeks black_scholes_greeks(double s, double k, double t, double r, double sigma, bool is_put) {
  const auto [d1, d2] = d1_d2(s, k, t, r, sigma);
  const double sqrt_t = std::sqrt(t);
  const double pdf = normal_pdf(d1);
  const double discounted = k * std::exp(-r * t);
  const double decay = -s * pdf * sigma / (2.0 * sqrt_t);
  RawGreeks g;
  g.gamma = pdf / (s * sigma * sqrt_t);
  g.vega = s * pdf * sqrt_t;
  if (is_put) {
    g.delta = normal_cdf(d1) - 1.0;
    g.theta = decay + r * discounted * normal_cdf(-d2);
    g.rho = -k * t * std::exp(-r * t) * normal_cdf(-d2);
  } else {
    g.delta = normal_cdf(d1);
    g.theta = decay - r * discounted * normal_cdf(d2);
    g.rho = k * t * std::exp(-r * t) * normal_cdf(d2);
  }
  return g;
}

double round_to(double value, int decimals) {
  // The powers every Greek uses, exactly as std::pow gives them (each is exact in a double).
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double scale = decimals >= 0 && decimals < static_cast<int>(std::size(kPowers))
                           ? kPowers[decimals]
                           : std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form (the smallest subnormal) needs about 330 characters.
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
  return std::string(buf.data(), end);
}

std::expected<Greeks, std::string> compute_greeks(double sigma, double s, double k, double t,
                                                  double r, bool is_put, ThetaRule rule) {
  if (auto ok = validate_market(s, k, t, r); !ok) return std::unexpected(std::move(ok.error()));
  if (!positive_finite(sigma)) {
    return std::unexpected("iv must be positive and finite, got " + plain_decimal(sigma));
  }
  return greeks_unchecked(sigma, s, k, t, r, is_put, rule);
}

std::expected<void, std::string> validate_iv_inputs(double s, double k, double t, double r,
                                                    double market_price) {
  if (auto ok = validate_market(s, k, t, r); !ok) return ok;
  if (!positive_finite(market_price)) {
    return std::unexpected("market_price must be positive and finite, got " +
                           plain_decimal(market_price));
  }
  return {};
}

std::expected<double, IvError> solve_implied_volatility(double market, double s, double k, double t,
                                                        double r, bool is_put) {
  const double discounted = k * std::exp(-r * t);
  const double intrinsic = is_put ? std::max(discounted - s, 0.0) : std::max(s - discounted, 0.0);
  if (!(market > intrinsic)) {
    return std::unexpected(IvError::invalid("market price must exceed intrinsic value"));
  }
  // A time value below the price tolerance carries no information about volatility: every
  // volatility reprices within the tolerance, and the search would report whichever it met
  // first.
  if (market - intrinsic < kPriceTolerance) return std::unexpected(IvError::no_convergence());
  // The terms that do not depend on the volatility, computed once for the whole search with
  // the very operations d1_d2 and black_scholes_price use, so every step's values are theirs.
  const double log_sk = std::log(s / k);
  const double sqrt_t = std::sqrt(t);
  const auto at = [&](double sigma) {
    const double vol_sqrt_t = sigma * sqrt_t;
    const double d1 = (log_sk + (r + sigma * sigma / 2.0) * t) / vol_sqrt_t;
    return D12{d1, d1 - vol_sqrt_t};
  };
  const auto diff_of = [&](const D12& d) {
    const double price = is_put ? discounted * normal_cdf(-d.d2) - s * normal_cdf(-d.d1)
                                : s * normal_cdf(d.d1) - discounted * normal_cdf(d.d2);
    return price - market;
  };
  // A root is reported only where the price pins it: with a vega this small, a price error
  // within the tolerance moves the volatility by more than the resolution.
  auto pinned = [&](double sigma, const D12& d) -> std::expected<double, IvError> {
    const double vega = normal_pdf(d.d1) * s * sqrt_t;
    if (!(vega * kVolatilityResolution >= kPriceTolerance)) {
      return std::unexpected(IvError::no_convergence());
    }
    return sigma;
  };

  double sigma = 0.5;
  for (int step = 0; step < kNewtonSteps; ++step) {
    const D12 d = at(sigma);
    const double vega = normal_pdf(d.d1) * s * sqrt_t;
    if (!std::isfinite(vega) || std::fabs(vega) < 1e-12) break;
    // std::clamp keeps a NaN as it is; the next step then leaves for bisection.
    const double next = std::clamp(sigma - diff_of(d) / vega, kSigmaLow, kSigmaHigh);
    if (std::fabs(next - sigma) < kNewtonTolerance) {
      // A fixed point at a clamp bound is not a root: the price is out of reach.
      const D12 at_next = at(next);
      if (std::fabs(diff_of(at_next)) < kPriceTolerance) return pinned(next, at_next);
      return std::unexpected(IvError::no_convergence());
    }
    sigma = next;
  }

  double lo = kSigmaLow;
  double hi = kSigmaHigh;
  double mid = (lo + hi) / 2.0;
  for (int step = 0; step < kBisectionSteps; ++step) {
    const D12 d = at(mid);
    const double diff = diff_of(d);
    if (std::fabs(diff) < kPriceTolerance) return pinned(mid, d);
    // A bracket that closed without meeting the price tolerance has run into a bound: the
    // price is out of reach.
    if (hi - lo < kBracketTolerance) return std::unexpected(IvError::no_convergence());
    if (diff > 0) {
      hi = mid;
    } else {
      lo = mid;
    }
    mid = (lo + hi) / 2.0;
  }
  return std::unexpected(IvError::no_convergence());
}

std::expected<double, IvError> implied_volatility(double market, double s, double k, double t,
                                                  double r, bool is_put) {
  if (auto ok = validate_iv_inputs(s, k, t, r, market); !ok) {
    return std::unexpected(IvError::invalid(std::move(ok.error())));
  }
  return solve_implied_volatility(market, s, k, t, r, is_put);
}

std::expected<Greeks, IvError> greeks_from_market_price(double market, double s, double k, double t,
                                                        double r, bool is_put, ThetaRule rule) {
  auto sigma = implied_volatility(market, s, k, t, r, is_put);
  if (!sigma) return std::unexpected(std::move(sigma.error()));
  return greeks_unchecked(*sigma, s, k, t, r, is_put, rule);
}

namespace {

// The six members, a non-finite one as null; a record keeps them in this declared order.
// Over an object of exactly these six members (a reused one) the members are assigned in place, so
// it keeps its nodes; anything else is replaced.
template <class Json>
void write_greeks(Json& out, const Greeks& g) {
  auto num = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  if (!out.is_object() || out.size() != 6) out = Json::object();
  out["iv"] = num(g.iv);
  out["delta"] = num(g.delta);
  out["gamma"] = num(g.gamma);
  out["theta"] = num(g.theta);
  out["vega"] = num(g.vega);
  out["rho"] = num(g.rho);
}

template <class Json>
Json greeks_object(const Greeks& g) {
  Json out = Json::object();
  write_greeks(out, g);
  return out;
}

}  // namespace

nlohmann::ordered_json greeks_record(const Greeks& g) {
  return greeks_object<nlohmann::ordered_json>(g);
}

nlohmann::json greeks_to_json(const Greeks& g) {
  // Built as the dynamic object directly: by way of the record it cost twice the allocations on
  // every option tick.
  return greeks_object<nlohmann::json>(g);
}

void write_greeks_into(nlohmann::json& out, const Greeks& g) {
  write_greeks(out, g);
}

void append_greeks_text(std::string& out, const Greeks& g) {
  // The dynamic object's order, names ascending; the writer's float form, null when not finite.
  using foundation::json::write_float_to;
  out += R"({"delta":)";
  write_float_to(out, g.delta);
  out += R"(,"gamma":)";
  write_float_to(out, g.gamma);
  out += R"(,"iv":)";
  write_float_to(out, g.iv);
  out += R"(,"rho":)";
  write_float_to(out, g.rho);
  out += R"(,"theta":)";
  write_float_to(out, g.theta);
  out += R"(,"vega":)";
  write_float_to(out, g.vega);
  out += '}';
}

}  // namespace broker_core::payoff
