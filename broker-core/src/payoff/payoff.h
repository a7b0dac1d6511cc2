// broker_core::payoff: the payoff graph of open positions in one underlying and expiry: P&L at
// expiry and today (Black-Scholes) over a price range, per-leg implied volatility and Greeks,
// portfolio Greeks, booked P&L and warnings about missing or stale market data.
//
// Each broker back end assembles a PayoffRequest from its positions and quotes, calls
// compute_payoff and answers with payoff_response_to_json. booked_pnl and synthetic_forward help
// with the assembling.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace broker_core::payoff {

enum class LegKind { Ce, Pe, Fut };

// "CE", "PE" or "FUT".
[[nodiscard]] const char* leg_kind_name(LegKind k);

struct PayoffPosition {
  std::optional<double> quote;  // last traded price; counts only when positive and finite
  std::string symbol;
  std::string exchange;
  std::string product;
  std::string expiry;        // %Y-%m-%d or %d%b%Y (27MAR2025, any letter case)
  double strike = 0;         // not checked for futures
  std::int64_t net_qty = 0;  // 0 = closed
  double multiplier = 1;
  std::int64_t lot_size = 0;
  double avg_price = 0;
  double booked_pnl = 0;
  bool quote_stale = false;
  LegKind kind = LegKind::Ce;
};

struct PayoffRequest {
  std::optional<double> spot;              // latest index quote
  std::optional<double> model_underlying;  // price options are priced with, when it counts
  std::string underlying;
  std::vector<PayoffPosition> positions;  // at most kMaxPayoffPositions
  std::optional<std::string> expiry;
  std::size_t intervals = 0;  // 1..kMaxPayoffIntervals
  bool quotes_stale = false;
};

inline constexpr std::size_t kMaxPayoffPositions = 100;
inline constexpr std::size_t kMaxPayoffIntervals = 2000;

struct PayoffPoint {
  double price = 0;
  double pnl = 0;
};

struct PayoffLeg {
  std::string symbol;
  std::string exchange;
  std::string product;
  std::string expiry;
  double strike = 0;
  LegKind option_type = LegKind::Ce;
  std::int64_t net_qty = 0;
  double multiplier = 0;
  std::int64_t lot_size = 0;
  double avg_price = 0;
  std::optional<double> ltp;
  std::optional<double> iv;
  std::optional<Greeks> greeks;
  bool estimated = false;  // the 20 % fallback volatility was used
  std::optional<double> model_underlying;
};

struct PayoffRange {
  double min = 0;
  double max = 0;
};

struct PayoffResult {
  bool success = true;
  std::string underlying;
  std::optional<std::string> expiry;
  std::optional<double> spot;
  PayoffRange range;
  std::vector<PayoffPoint> expiry_payoff;
  std::vector<PayoffPoint> today_payoff;  // empty when today's curve cannot be modelled
  std::vector<PayoffLeg> legs;            // open positions, in request order
  std::optional<Greeks> greeks;           // portfolio; only when every leg has Greeks
  double booked_pnl = 0;
  std::vector<std::string> warnings;
};

// Computes the payoff at `now` (UTC). Errors, the first that applies:
//   "Payoff supports at most 100 positions and 1-2000 intervals"
//   "Invalid payoff metadata for <symbol>" (multiplier not positive finite, average price or
//     booked P&L not finite, or an option's strike not positive finite)
//   "Invalid payoff expiry: <expiry>" (an open position's expiry in neither format)
//   "Payoff model produced a non-finite value" (a today point)
//   "Invalid payoff position totals" (an expiry point)
[[nodiscard]] std::expected<PayoffResult, std::string> compute_payoff(
    PayoffRequest request, foundation::runtime::SystemTime now);

// The payoff response every broker's payoff route answers, a record with its members in this
// order: success, underlying, expiry, spot, range {min, max}, expiry_payoff and today_payoff
// (points {price, pnl}), legs, greeks, booked_pnl, warnings. A leg: symbol, exchange, product,
// expiry, strike, option_type (CE/PE/FUT), net_qty, multiplier, lot_size, avg_price, ltp, iv,
// greeks, estimated, model_underlying. Greeks: iv, delta, gamma, theta, vega, rho. An absent
// optional is null with its key kept; a non-finite number is written as null. Never fails.
[[nodiscard]] nlohmann::ordered_json payoff_response_to_json(const PayoffResult& result);
[[nodiscard]] nlohmann::ordered_json payoff_leg_to_json(const PayoffLeg& leg);
[[nodiscard]] nlohmann::ordered_json payoff_point_to_json(const PayoffPoint& point);
[[nodiscard]] nlohmann::ordered_json payoff_range_to_json(const PayoffRange& range);

// `intervals` + 1 prices low + i*(high-low)/intervals. `intervals` must be at least 1.
[[nodiscard]] std::vector<double> price_grid(double low, double high, std::size_t intervals);

struct BookedPnl {
  double entry_price = 0;
  double booked = 0;
};

// Entry price of the open quantity and P&L booked on the closed quantity, from buy and sell totals
// (amounts are price x quantity). Totals that do not add up (a negative quantity, buy - sell !=
// net, a non-finite amount, a quantity without a positive amount) yield the fallbacks unchanged.
[[nodiscard]] BookedPnl booked_pnl(std::int64_t net_qty, double multiplier, std::int64_t buy_qty,
                                   std::int64_t sell_qty, double buy_amount, double sell_amount,
                                   double fallback_entry, double fallback_booked);

enum class QuoteKind { Call, Put, Other };

struct ForwardQuote {
  double strike = 0;
  double price = 0;
  QuoteKind kind = QuoteKind::Other;
};

// The forward implied by put-call parity (strike + call - put) at the strike nearest the spot that
// has a usable call and put; on a tie the earlier call wins. Nothing when no pair qualifies.
[[nodiscard]] std::optional<double> synthetic_forward(double spot,
                                                      const std::vector<ForwardQuote>& quotes);

}  // namespace broker_core::payoff
