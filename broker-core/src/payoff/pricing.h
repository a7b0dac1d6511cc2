// broker_core::payoff pricing: the Black-Scholes kernel shared by every option chain and the payoff
// model. European options, continuously compounded rate, no dividend yield.
//
// The normal distribution uses a fixed polynomial approximation of erf (absolute error below
// 1.5e-7), not the C library's: published Greeks must agree across back ends and builds.
//
// Thread safety: every function is pure and may be called from any thread. Nothing allocates
// except error texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace broker_core::payoff {

// Standard normal density and cumulative distribution (with the polynomial erf).
[[nodiscard]] double normal_pdf(double x);
[[nodiscard]] double normal_cdf(double x);
[[nodiscard]] double erf_approx(double z);

// Black-Scholes price. No validation: callers validate (NaN in, NaN out).
[[nodiscard]] double black_scholes_price(double spot, double strike, double time_to_expiry,
                                         double rate, double sigma, bool is_put);

// Black-Scholes prices of one option at many spots (the points of a payoff curve). The terms that
// do not depend on the spot (sigma * sqrt(T), the drift term, the discounted strike) are computed
// once, by the very operations black_scholes_price uses, so every price is black_scholes_price's
// to the bit.
class SpotPricer {
 public:
  SpotPricer(double strike, double time_to_expiry, double rate, double sigma, bool is_put);
  [[nodiscard]] double price(double spot) const;
  // The same, given std::log(spot / strike) as computed by the caller (who shares it between
  // options of one strike).
  [[nodiscard]] double price_at(double spot, double log_moneyness) const;

 private:
  double strike_;
  double vol_sqrt_t_;
  double drift_;  // (rate + sigma^2 / 2) * T
  double discounted_;
  bool is_put_;
};

// Unrounded, unscaled Greeks: theta per year, vega per 1.0 of sigma, rho per 1.0 of rate.
struct RawGreeks {
  double delta = 0;
  double gamma = 0;
  double theta = 0;
  double vega = 0;
  double rho = 0;
};
[[nodiscard]] RawGreeks black_scholes_greeks(double spot, double strike, double time_to_expiry,
                                             double rate, double sigma, bool is_put);

// The published record: iv (4 decimals), delta (4), gamma (5), theta per calendar day (2), vega
// per volatility point (2), rho per rate point (3); halves round away from zero.
struct Greeks {
  double iv = 0;
  double delta = 0;
  double gamma = 0;
  double theta = 0;
  double vega = 0;
  double rho = 0;
  friend bool operator==(const Greeks&, const Greeks&) = default;
};

// How theta is published. The Kotak chain shows the analytic annual theta / 365; everything else
// shows the price change over one calendar day.
enum class ThetaRule { OneDayDecay, AnnualOver365 };

// Why no implied volatility: bad inputs (with the message) or no root found.
struct IvError {
  enum class Kind { Invalid, NoConvergence };
  Kind kind = Kind::Invalid;
  std::string message;  // empty for NoConvergence
  [[nodiscard]] static IvError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  [[nodiscard]] static IvError no_convergence() { return {Kind::NoConvergence, {}}; }
  friend bool operator==(const IvError&, const IvError&) = default;
};

// Rounds to `decimals` places, halves away from zero.
[[nodiscard]] double round_to(double value, int decimals);

// Plain decimal text of a number, shortest form that reads back exactly, never an exponent
// (1, 0.5, -0, NaN, inf, -inf). Used in the validation messages.
[[nodiscard]] std::string plain_decimal(double value);

// Greeks for a given volatility. Errors (first failing check wins):
//   "spot must be positive and finite, got <S>", then strike, time_to_expiry, "risk_free_rate must
//   be finite, got <r>", "iv must be positive and finite, got <sigma>".
[[nodiscard]] std::expected<Greeks, std::string> compute_greeks(
    double sigma, double spot, double strike, double time_to_expiry, double rate, bool is_put,
    ThetaRule theta_rule = ThetaRule::OneDayDecay);

// Checks S, K, T, r as compute_greeks does, then "market_price must be positive and finite, got
// <price>". Yields the first failure's message.
[[nodiscard]] std::expected<void, std::string> validate_iv_inputs(double spot, double strike,
                                                                  double time_to_expiry,
                                                                  double rate, double market_price);

// Implied volatility of validated inputs: Newton from 0.5 (at most 100 steps), then bisection on
// [1e-6, 5] (at most 100 evaluations, or until the bracket is narrower than 1e-7). A root is
// accepted only when it reprices the option to within 1e-5 of the market price, so a price no
// volatility can reach (a call above the spot) yields NoConvergence rather than a clamp bound.
// A price that cannot tell volatilities apart yields NoConvergence as well: a time value (price
// minus that intrinsic value) below 1e-5, or a root whose vega is below 0.1 (so that the price
// tolerance does not pin the volatility to 1e-4).
// Errors: Invalid "market price must exceed intrinsic value" when the price is not above
// max(S - K e^-rT, 0) (call) or max(K e^-rT - S, 0) (put); NoConvergence otherwise.
[[nodiscard]] std::expected<double, IvError> solve_implied_volatility(double market_price,
                                                                      double spot, double strike,
                                                                      double time_to_expiry,
                                                                      double rate, bool is_put);

// validate_iv_inputs (its message as Invalid), then solve_implied_volatility.
[[nodiscard]] std::expected<double, IvError> implied_volatility(double market_price, double spot,
                                                                double strike,
                                                                double time_to_expiry, double rate,
                                                                bool is_put);

// implied_volatility, then the Greeks of the solved volatility (not validated again).
[[nodiscard]] std::expected<Greeks, IvError> greeks_from_market_price(
    double market_price, double spot, double strike, double time_to_expiry, double rate,
    bool is_put, ThetaRule theta_rule = ThetaRule::OneDayDecay);

// {"delta","gamma","iv","rho","theta","vega"}; a non-finite member becomes null.
[[nodiscard]] nlohmann::json greeks_to_json(const Greeks& g);
// The same written over `out`: an object that holds these six members (a reused event's data) has
// them updated in place, without allocating; any other value is replaced.
void write_greeks_into(nlohmann::json& out, const Greeks& g);
// The same object's text appended to `out`, byte for byte what the writer makes of greeks_to_json
// (for rows of many legs written straight into their text).
void append_greeks_text(std::string& out, const Greeks& g);
// The same members as a record, in declared order: iv, delta, gamma, theta, vega, rho.
[[nodiscard]] nlohmann::ordered_json greeks_record(const Greeks& g);

}  // namespace broker_core::payoff
