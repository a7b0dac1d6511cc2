/*
 * Turns a set of positions into profit curves over a range of prices, one at expiry and one for
 * today, with Greeks for the legs and their total, and writes the result as JSON. compute_payoff
 * first checks the positions and fills the legs, then picks the centre and width of the price
 * grid, and last values the open legs at each grid point. Its vectors `open`, `result.legs`,
 * `pricers` and `moneyness_of` share one index, so an entry must keep the same place in all of
 * them. booked_pnl and synthetic_forward are separate calculations that compute_payoff does not
 * call.
 */
#include "broker-core/src/payoff/payoff.h"

#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace broker_core::payoff {

namespace {

using foundation::runtime::SystemTime;

constexpr double kSecondsPerYear = 31'536'000.0;
constexpr double kExpiredYears = 9.512937595129377e-06;  // 300 s
constexpr double kFallbackIv = 0.2;
constexpr double kSamePrice = 1e-8;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

constexpr const char* kLimitsError = "Payoff supports at most 100 positions and 1-2000 intervals";
constexpr const char* kStaleWarning =
    "Using last received market quotes; the feed has not refreshed these prices recently.";
constexpr const char* kNoSpotWarning =
    "Today's payoff and Greeks need an underlying spot quote. Waiting for market data.";

// A zero, negative, NaN or infinite quote is treated like a missing one.
bool counts(const std::optional<double>& v) {
  return v && *v > 0 && std::isfinite(*v);
}
bool positive_and_finite(double v) {
  return v > 0 && std::isfinite(v);
}

// Years from `now` to 15:30 IST on the expiry (%Y-%m-%d, else %d%b%Y in any letter case), in
// whole seconds, never negative; nothing when the text is neither.
std::optional<double> years_to_expiry(const std::string& text, SystemTime now) {
  auto date = foundation::time::parse_date(text);
  if (!date) date = foundation::time::parse_expiry(text);
  if (!date) return std::nullopt;
  const auto instant = foundation::time::to_instant(
      foundation::time::CivilTime{.date = *date, .hour = 15, .minute = 30},
      foundation::time::kIstOffset);
  if (!instant) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*instant - now).count();
  return std::max(static_cast<double>(secs) / kSecondsPerYear, 0.0);
}

// Worth of one unit at the given price: at 105 a call struck at 100 is worth 5, the put 0, and a
// future 105. A future has no strike, so its entry price is taken off by the caller, as for
// options.
double expiry_value(LegKind kind, double strike, double price) {
  switch (kind) {
    case LegKind::Ce:
      return std::max(price - strike, 0.0);
    case LegKind::Pe:
      return std::max(strike - price, 0.0);
    case LegKind::Fut:
      return price;
  }
  return price;
}

// What the curves need of an open leg besides its published object.
struct OpenLeg {
  // Points into the request's positions, so that vector must not change while the open legs are in
  // use.
  const PayoffPosition* pos = nullptr;
  double years = 0;
  bool expired = false;
};

// An absent number becomes an explicit null, so the key stays in the object.
nlohmann::ordered_json opt_number(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json opt_greeks(const std::optional<Greeks>& g) {
  return g ? greeks_record(*g) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json points_to_json(const std::vector<PayoffPoint>& points) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : points) out.push_back(payoff_point_to_json(p));
  return out;
}

}  // namespace

const char* leg_kind_name(LegKind k) {
  switch (k) {
    case LegKind::Ce:
      return "CE";
    case LegKind::Pe:
      return "PE";
    case LegKind::Fut:
      return "FUT";
  }
  return "FUT";
}

// Yields intervals + 1 evenly spaced prices with both ends included: 90 to 110 in 4 intervals
// gives 90, 95, 100, 105 and 110. Zero intervals gives an empty grid, which also avoids dividing
// by zero.
std::vector<double> price_grid(double low, double high, std::size_t intervals) {
  std::vector<double> prices;
  if (intervals == 0) return prices;
  prices.reserve(intervals + 2);  // room for an inserted centre
  const double width = high - low;
  const double n = static_cast<double>(intervals);
  for (std::size_t i = 0; i <= intervals; ++i) {
    prices.push_back(static_cast<double>(i) * width / n + low);
  }
  return prices;
}

std::expected<PayoffResult, std::string> compute_payoff(PayoffRequest request, SystemTime now) {
  if (request.positions.size() > kMaxPayoffPositions || request.intervals < 1 ||
      request.intervals > kMaxPayoffIntervals) {
    return std::unexpected(kLimitsError);
  }

  const bool spot_counts = counts(request.spot);
  const bool model_counts = counts(request.model_underlying);
  const bool underlying_available = spot_counts || model_counts;
  // The model underlying takes precedence over the spot. The 0.0 is only a filler, as `base` is
  // read only when one of the two counts.
  const double base = model_counts ? *request.model_underlying : spot_counts ? *request.spot : 0.0;

  PayoffResult result;
  result.underlying = std::move(request.underlying);
  result.expiry = std::move(request.expiry);
  if (spot_counts) result.spot = request.spot;

  std::vector<OpenLeg> open;
  double booked_total = 0;
  bool stale_leg = false;

  for (const PayoffPosition& pos : request.positions) {
    const bool is_option = pos.kind != LegKind::Fut;
    // One bad position fails the whole request, closed ones included. The strike is checked for
    // options only.
    if (!positive_and_finite(pos.multiplier) || !std::isfinite(pos.avg_price) ||
        !std::isfinite(pos.booked_pnl) || (is_option && !positive_and_finite(pos.strike))) {
      return std::unexpected("Invalid payoff metadata for " + pos.symbol);
    }
    // Added before closed positions are skipped, so their booked profit still lifts both curves.
    booked_total += pos.booked_pnl;
    if (pos.net_qty == 0) continue;

    const auto to_expiry = years_to_expiry(pos.expiry, now);
    if (!to_expiry) return std::unexpected("Invalid payoff expiry: " + pos.expiry);
    const double years = *to_expiry;
    // The last 300 seconds count as expired, so such an option is valued by its intrinsic worth
    // and the volatility solver is not given a time close to zero.
    const bool expired = years <= kExpiredYears;
    const bool quote_counts = counts(pos.quote);

    PayoffLeg leg;
    leg.symbol = pos.symbol;
    leg.exchange = pos.exchange;
    leg.product = pos.product;
    leg.expiry = pos.expiry;
    leg.strike = pos.strike;
    leg.option_type = pos.kind;
    leg.net_qty = pos.net_qty;
    leg.multiplier = pos.multiplier;
    leg.lot_size = pos.lot_size;
    leg.avg_price = pos.avg_price;
    if (quote_counts) leg.ltp = pos.quote;

    if (!is_option) {
      // A future has no volatility; the explicit 0 marks the field as known, because an empty iv
      // would switch off today's curve. Its model underlying is its own quote and stays empty
      // without one.
      leg.iv = 0.0;
      if (quote_counts) leg.model_underlying = pos.quote;
    } else if (expired) {
      leg.iv = 0.0;
      if (underlying_available) leg.model_underlying = base;
    } else if (!underlying_available) {
      // No price to model with: iv, Greeks and model underlying stay null.
    } else {
      leg.model_underlying = base;
      if (quote_counts) {
        // The volatility is solved from the option's own quote. When there is no solution, or no
        // usable quote, the leg falls back to 20% and is marked as estimated, which adds a warning
        // below.
        auto sigma =
            implied_volatility(*pos.quote, base, pos.strike, years, 0.0, pos.kind == LegKind::Pe);
        if (sigma) {
          leg.iv = *sigma;
        } else {
          leg.iv = kFallbackIv;
          leg.estimated = true;
        }
      } else {
        leg.iv = kFallbackIv;
        leg.estimated = true;
      }
    }

    // Greeks, priced at w: the model underlying, or the spot for a future without its own quote.
    std::optional<double> w = leg.model_underlying;
    // The spot is enough for a future's delta, but it is kept out of leg.model_underlying so that
    // today's curve still waits for the contract's own quote.
    if (!is_option && !quote_counts && spot_counts) w = request.spot;
    if (w) {
      if (expired) {
        Greeks g;
        if (pos.kind == LegKind::Ce) {
          // An expired option moves one for one with the price when in the money and not at all
          // otherwise; exactly at the strike the delta is 0.
          g.delta = *w > pos.strike ? 1.0 : 0.0;
        } else if (pos.kind == LegKind::Pe) {
          g.delta = *w < pos.strike ? -1.0 : 0.0;
        } else {
          g.delta = 1.0;
        }
        leg.greeks = g;
      } else if (!is_option) {
        leg.greeks = Greeks{.delta = 1.0};
      } else if (leg.iv) {
        auto g = compute_greeks(*leg.iv, *w, pos.strike, years, 0.0, pos.kind == LegKind::Pe);
        // If no Greeks come back the leg keeps none, and the total is then withheld too.
        if (g) leg.greeks = *g;
      }
    }

    if (!is_option && !quote_counts) {
      result.warnings.push_back(pos.symbol +
                                ": Today's futures P&L needs this contract's market quote; expiry "
                                "payoff remains available.");
    }
    if (leg.estimated) {
      result.warnings.push_back(pos.symbol +
                                ": estimated IV (20%) because a usable option quote or IV "
                                "calibration is missing.");
    }
    if (quote_counts && pos.quote_stale) stale_leg = true;

    result.legs.push_back(std::move(leg));
    // Pushed together with the leg above, so open[i] and result.legs[i] describe the same
    // position.
    open.push_back(OpenLeg{&pos, years, expired});
  }
  result.booked_pnl = booked_total;

  if ((request.quotes_stale && spot_counts) || stale_leg) result.warnings.push_back(kStaleWarning);

  // With nothing open and nothing booked there is no curve to draw, so the range and both curves
  // keep their initial values. A non-zero booked profit goes on and gives a flat line.
  if (open.empty() && booked_total == 0.0) return result;

  double centre;
  double half_width;
  if (spot_counts) {
    centre = *request.spot;
    if (open.empty()) {
      half_width = 0.1;
    } else {
      double m = 0;
      for (std::size_t i = 0; i < open.size(); ++i) {
        const double sigma = result.legs[i].iv.value_or(kFallbackIv);
        // The widest leg sets the range: three standard deviations over its remaining time, kept
        // between 2% and 50%. With iv 0.2 and 0.01 years, m is 0.1 * 0.2 = 0.02 and the half width
        // 0.06, so a spot of 100 gives 94 to 106. Futures and expired options have iv 0 and add
        // nothing.
        m = std::max(m, std::sqrt(open[i].years) * sigma);
      }
      half_width = std::clamp(3.0 * m, 0.02, 0.5);
    }
  } else {
    // Without a spot the grid is centred on the first open leg with a usable strike, 10% to each
    // side. If no leg has one, the result goes back without curves.
    const auto first = std::find_if(open.begin(), open.end(), [](const OpenLeg& l) {
      return positive_and_finite(l.pos->strike);
    });
    if (first == open.end()) return result;
    centre = first->pos->strike;
    half_width = 0.1;
  }
  result.range = PayoffRange{(1.0 - half_width) * centre, (1.0 + half_width) * centre};

  std::vector<double> grid = price_grid(result.range.min, result.range.max, request.intervals);
  const bool has_centre = std::any_of(grid.begin(), grid.end(),
                                      [&](double p) { return std::fabs(p - centre) < kSamePrice; });
  // An odd number of intervals misses the centre: 94 to 106 in 3 gives 94, 98, 102 and 106, so 100
  // is added and sorted in. The curves can therefore hold one point more than intervals + 1.
  if (!has_centre) {
    grid.push_back(centre);
    std::sort(grid.begin(), grid.end());
  }

  // Today's curve needs the spot and, for each leg, both a model underlying and an iv. One leg
  // lacking either leaves the whole curve empty rather than drawing a partial sum. The unchecked
  // dereferences below rely on this.
  bool model_today = spot_counts;
  for (const PayoffLeg& leg : result.legs) {
    if (!leg.model_underlying || !leg.iv) model_today = false;
  }
  // Each live option's pricer, made once for the whole grid. Options of one model underlying and
  // strike (a straddle, a call bought and sold) share the logarithm of a point's moneyness.
  struct Moneyness {
    double underlying;
    double strike;
  };
  std::vector<std::optional<SpotPricer>> pricers(open.size());
  std::vector<std::size_t> moneyness_of(open.size());
  std::vector<Moneyness> moneyness;
  if (model_today) {
    for (std::size_t i = 0; i < open.size(); ++i) {
      const PayoffPosition& pos = *open[i].pos;
      // These legs keep an empty pricer; the loop over the grid values them without one.
      if (open[i].expired || pos.kind == LegKind::Fut) continue;
      pricers[i].emplace(pos.strike, open[i].years, 0.0, *result.legs[i].iv,
                         pos.kind == LegKind::Pe);
      const Moneyness own{*result.legs[i].model_underlying, pos.strike};
      const auto same = std::find_if(moneyness.begin(), moneyness.end(), [&](const Moneyness& m) {
        return m.underlying == own.underlying && m.strike == own.strike;
      });
      // When no match is found this equals the current size, which is the index the push_back
      // below fills. It must be computed first, because push_back can invalidate `same`.
      moneyness_of[i] = static_cast<std::size_t>(same - moneyness.begin());
      if (same == moneyness.end()) moneyness.push_back(own);
    }
  }
  std::vector<double> log_moneyness(moneyness.size());

  result.expiry_payoff.reserve(grid.size());
  if (model_today) result.today_payoff.reserve(grid.size());
  for (const double p : grid) {
    double at_expiry = 0;
    for (const OpenLeg& l : open) {
      const PayoffPosition& pos = *l.pos;
      // The sign of net_qty handles shorts: -50 of a call struck at 100 and sold at 8 gives -50 *
      // (5 - 8) = 150 at a price of 105, with multiplier 1.
      at_expiry += static_cast<double>(pos.net_qty) *
                   (expiry_value(pos.kind, pos.strike, p) - pos.avg_price) * pos.multiplier;
    }
    result.expiry_payoff.push_back({p, booked_total + at_expiry});

    if (!model_today) continue;
    for (std::size_t j = 0; j < moneyness.size(); ++j) {
      // Each underlying is shifted by the spot's move, keeping its distance from the spot: spot
      // 100, underlying 101 and grid price 105 give 106. The floor keeps the logarithm's argument
      // above zero when the shift would take it to zero or below.
      const double s = std::max(moneyness[j].underlying + (p - *request.spot), kSmallestNormal);
      log_moneyness[j] = std::log(s / moneyness[j].strike);
    }
    double today = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const PayoffPosition& pos = *open[i].pos;
      const PayoffLeg& leg = result.legs[i];
      double value;
      if (open[i].expired) {
        value = expiry_value(pos.kind, pos.strike, p);
      } else if (pos.kind == LegKind::Fut) {
        // The future starts from its own quote and moves with the spot, so its premium or discount
        // to the spot stays constant along the curve.
        value = *leg.model_underlying + (p - *request.spot);
      } else {
        // Must stay the same formula as in the loop above, since price_at receives this value
        // together with the logarithm computed there.
        const double s = std::max(*leg.model_underlying + (p - *request.spot), kSmallestNormal);
        value = pricers[i]->price_at(s, log_moneyness[moneyness_of[i]]);
      }
      today += static_cast<double>(pos.net_qty) * (value - pos.avg_price) * pos.multiplier;
    }
    const double pnl = booked_total + today;
    // Finite inputs can still overflow when multiplied, so a non-finite total fails the request
    // instead of reaching the curve.
    if (!std::isfinite(pnl)) return std::unexpected("Payoff model produced a non-finite value");
    result.today_payoff.push_back({p, pnl});
  }

  // A total that left out a leg would misstate the position, so it is given only when every leg
  // has Greeks.
  const bool all_greeks =
      !result.legs.empty() && std::all_of(result.legs.begin(), result.legs.end(),
                                          [](const PayoffLeg& l) { return l.greeks.has_value(); });
  if (all_greeks) {
    Greeks total;
    double weight = 0;
    double weighted_iv = 0;
    for (const PayoffLeg& leg : result.legs) {
      const double q = static_cast<double>(leg.net_qty) * leg.multiplier;
      total.delta += q * leg.greeks->delta;
      total.gamma += q * leg.greeks->gamma;
      total.theta += q * leg.greeks->theta;
      total.vega += q * leg.greeks->vega;
      total.rho += q * leg.greeks->rho;
      // Absolute sizes keep longs and shorts from cancelling in the average iv: +50 at 0.20 and
      // -100 at 0.14 give (10 + 14) / 150 = 0.16. The weight is above zero because closed
      // positions were skipped and multipliers are positive.
      weight += std::fabs(q);
      weighted_iv += std::fabs(q) * leg.greeks->iv;
    }
    total.iv = weighted_iv / weight;
    result.greeks = total;
  }

  if (!spot_counts) result.warnings.push_back(kNoSpotWarning);

  // The expiry curve is checked here, after the loop that checks today's points as it makes them.
  for (const PayoffPoint& point : result.expiry_payoff) {
    if (!std::isfinite(point.pnl)) return std::unexpected("Invalid payoff position totals");
  }
  return result;
}

nlohmann::ordered_json payoff_point_to_json(const PayoffPoint& point) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["price"] = point.price;
  out["pnl"] = point.pnl;
  return out;
}

nlohmann::ordered_json payoff_range_to_json(const PayoffRange& range) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["min"] = range.min;
  out["max"] = range.max;
  return out;
}

// ordered_json writes keys in insertion order, so the order of these assignments is the order in
// the output.
nlohmann::ordered_json payoff_leg_to_json(const PayoffLeg& leg) {
  nlohmann::ordered_json l = nlohmann::ordered_json::object();
  l["symbol"] = leg.symbol;
  l["exchange"] = leg.exchange;
  l["product"] = leg.product;
  l["expiry"] = leg.expiry;
  l["strike"] = leg.strike;
  l["option_type"] = leg_kind_name(leg.option_type);
  l["net_qty"] = leg.net_qty;
  l["multiplier"] = leg.multiplier;
  l["lot_size"] = leg.lot_size;
  l["avg_price"] = leg.avg_price;
  l["ltp"] = opt_number(leg.ltp);
  l["iv"] = opt_number(leg.iv);
  l["greeks"] = opt_greeks(leg.greeks);
  l["estimated"] = leg.estimated;
  l["model_underlying"] = opt_number(leg.model_underlying);
  return l;
}

nlohmann::ordered_json payoff_response_to_json(const PayoffResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = r.success;
  out["underlying"] = r.underlying;
  out["expiry"] = r.expiry ? nlohmann::ordered_json(*r.expiry) : nlohmann::ordered_json(nullptr);
  out["spot"] = opt_number(r.spot);
  out["range"] = payoff_range_to_json(r.range);
  out["expiry_payoff"] = points_to_json(r.expiry_payoff);
  out["today_payoff"] = points_to_json(r.today_payoff);
  nlohmann::ordered_json legs = nlohmann::ordered_json::array();
  for (const PayoffLeg& leg : r.legs) legs.push_back(payoff_leg_to_json(leg));
  out["legs"] = std::move(legs);
  out["greeks"] = opt_greeks(r.greeks);
  out["booked_pnl"] = r.booked_pnl;
  out["warnings"] = r.warnings;
  return out;
}

// Derives the entry price and booked profit from the buy and sell totals, or returns the given
// fallbacks when those totals cannot be relied on. Buying 100 for 10000 and selling 60 for 6600
// leaves net 40: the averages are 100 and 110, the entry is 100 and the booked profit 10 * 60 =
// 600 with multiplier 1.
BookedPnl booked_pnl(std::int64_t net_qty, double multiplier, std::int64_t buy_qty,
                     std::int64_t sell_qty, double buy_amount, double sell_amount,
                     double fallback_entry, double fallback_booked) {
  const BookedPnl fallback{fallback_entry, fallback_booked};
  if (buy_qty < 0 || sell_qty < 0) return fallback;
  // buy - sell cannot overflow: both are non-negative.
  if (buy_qty - sell_qty != net_qty) return fallback;
  if (!std::isfinite(buy_amount) || !std::isfinite(sell_amount)) return fallback;
  // A traded quantity without a positive amount has no meaningful average price.
  if (buy_qty > 0 && !(buy_amount > 0)) return fallback;
  if (sell_qty > 0 && !(sell_amount > 0)) return fallback;

  const double buy_avg = buy_qty == 0 ? 0.0 : buy_amount / static_cast<double>(buy_qty);
  const double sell_avg = sell_qty == 0 ? 0.0 : sell_amount / static_cast<double>(sell_qty);
  BookedPnl out;
  // The open side gives the entry: the buy average when long, the sell average when short, 0 when
  // flat.
  out.entry_price = net_qty > 0 ? buy_avg : net_qty < 0 ? sell_avg : 0.0;
  out.booked = multiplier * (sell_avg - buy_avg) * static_cast<double>(std::min(buy_qty, sell_qty));
  return out;
}

// Estimates the forward by put-call parity, as strike + call - put, at the paired strike nearest
// the spot: strike 100 with call 6 and put 4 gives 102. Yields nothing when no strike has a usable
// pair.
std::optional<double> synthetic_forward(double spot, const std::vector<ForwardQuote>& quotes) {
  auto usable = [](const ForwardQuote& q) {
    return positive_and_finite(q.strike) && positive_and_finite(q.price);
  };
  // The puts with a usable price by strike, each strike's first in quote order first: a call
  // finds its pair by a search, not a scan of the chain. Only a positive finite strike can equal
  // a usable call's.
  struct Put {
    double strike;
    std::size_t at;
    double price;
  };
  std::vector<Put> puts;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    const ForwardQuote& q = quotes[i];
    if (q.kind == QuoteKind::Put && usable(q)) puts.push_back({q.strike, i, q.price});
  }
  // std::sort does not keep the order of equal elements, so the quote position breaks ties. The
  // search below then lands on the earliest quoted put of a strike.
  const auto before = [](const Put& a, const Put& b) {
    return a.strike < b.strike || (a.strike == b.strike && a.at < b.at);
  };
  std::sort(puts.begin(), puts.end(), before);
  std::optional<double> best;
  double best_distance = 0;
  for (const ForwardQuote& call : quotes) {
    if (call.kind != QuoteKind::Call || !usable(call)) continue;
    const auto put =
        std::lower_bound(puts.begin(), puts.end(), call.strike,
                         [](const Put& p, double strike) { return p.strike < strike; });
    // lower_bound finds the first strike not below the call's, which may be a higher one, so
    // equality is tested here.
    if (put == puts.end() || put->strike != call.strike) continue;
    const double forward = call.strike + call.price - put->price;
    if (!positive_and_finite(forward)) continue;
    const double distance = std::fabs(call.strike - spot);
    // The strict comparison keeps the earlier call when two strikes are equally far from the spot.
    if (!best || distance < best_distance) {
      best = forward;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace broker_core::payoff
