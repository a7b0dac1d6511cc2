/*
 * Turns the market state's chain and last prices into one JSON picture of the selected option
 * chain, and separately picks recent option quotes out of a list of instruments. A snapshot reads
 * the spot, the rate and a vector of leg prices, derives the ATM strike, the time and the pricing
 * spot from them, and passes these to `kotak_leg_greeks` for the priced legs. The price vector is
 * matched to the chain's rows by position, so both must come from the same chain state.
 * `kotak_fresh_option_quotes` starts from the instruments instead and needs no selected chain.
 */
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

#include "foundation/src/json/json.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace revud_iri_diradad::market::broadcast {

namespace {

namespace payoff = broker_core::payoff;
using foundation::text::iequals;
using nlohmann::json;

// Without an expiry date the chain is priced one day out.
constexpr double kYearsWithoutExpiry = 1.0 / 365.25;

// A null id means either that the row has no such leg or that its token is not an integer.
json id_of(const std::optional<KotakInstrument>& leg) {
  if (!leg) return json(nullptr);
  return kotak_token_json(leg->instrument_token);
}

}  // namespace

std::optional<double> kotak_atm_strike_by_parity(const KotakMarketState& state,
                                                 const KotakChainState& chain) {
  return kotak_atm_strike_by_parity(chain, state.kotak_chain_prices(chain));
}

// `prices` needs an entry for each row, in row order. With call and put at 180 and 90 for strike
// 24900, 120 and 110 for 25000, and 70 and 160 for 25100, the differences are 90, 10 and 90, so
// 25000 is returned.
std::optional<double> kotak_atm_strike_by_parity(const KotakChainState& chain,
                                                 const std::vector<KotakRowPrices>& prices) {
  std::optional<double> best;
  double best_difference = 0.0;
  for (std::size_t i = 0; i < chain.rows.size(); ++i) {
    const auto& c = prices[i].call;
    const auto& p = prices[i].put;
    // Written as `!(x > 0.0)` so that a NaN price is skipped too; `x <= 0.0` would let it through.
    if (!c || !(*c > 0.0) || !p || !(*p > 0.0)) continue;
    const double d = std::abs(*c - *p);
    if (!best || d < best_difference) {
      best = chain.rows[i].strike;
      best_difference = d;
    }
  }
  return best;
}

json kotak_chain_snapshot_data(const KotakMarketState& state, const KotakChainState& chain) {
  const double spot = state.kotak_last_price(chain.spot_segment, chain.spot_name).value_or(0.0);
  const auto prices = state.kotak_chain_prices(chain);
  const auto parity = kotak_atm_strike_by_parity(chain, prices);
  const double atm = parity ? *parity : kotak_nearest_row_strike(chain, spot);
  const double years = chain.expiry_date
                           ? kotak_years_to_expiry(*chain.expiry_date, state.clock().now())
                           : kYearsWithoutExpiry;
  const double rate = state.risk_free_rate();
  // Only the Greeks use `s`; the "spot" field below still reports the last price of the index.
  const double s = kotak_parity_spot(chain, prices, atm, spot, rate, years);

  json rows = json::array();
  for (std::size_t i = 0; i < chain.rows.size(); ++i) {
    const auto& row = chain.rows[i];
    const double c = prices[i].call.value_or(0.0);
    const double p = prices[i].put.value_or(0.0);
    std::optional<Greeks> call_greeks;
    std::optional<Greeks> put_greeks;
    // Passes on the prices read above, so a volatility borrowed from another leg rests on the same
    // reading as the row itself.
    auto solve = [&](double price, std::string_view type, std::optional<double> lent) {
      return kotak_leg_greeks(chain, prices, row.strike, type, price, s, atm, years, rate, lent);
    };
    auto iv_of = [](const std::optional<Greeks>& g) {
      return g ? std::optional<double>(g->iv) : std::nullopt;
    };
    // With `s` at 25000, the 25100 row solves its call first and offers that volatility to the
    // put, while the 24900 row starts with its put. If the first leg has no result, nothing is
    // lent and `kotak_leg_greeks` goes on to its other fallbacks.
    if (row.strike >= s) {
      if (c > 0.0) call_greeks = solve(c, "CE", std::nullopt);
      if (p > 0.0) put_greeks = solve(p, "PE", iv_of(call_greeks));
    } else {
      if (p > 0.0) put_greeks = solve(p, "PE", std::nullopt);
      if (c > 0.0) call_greeks = solve(c, "CE", iv_of(put_greeks));
    }
    json out = json::object();
    out["strike"] = foundation::json::finite_or_null(row.strike);
    out["ce_id"] = id_of(row.call);
    out["pe_id"] = id_of(row.put);
    out["ce_price"] = foundation::json::finite_or_null(c);
    out["pe_price"] = foundation::json::finite_or_null(p);
    // A leg without Greeks has no such key at all, whereas a leg without a price is still written
    // with price 0.
    if (call_greeks) out["ce_greeks"] = payoff::greeks_to_json(*call_greeks);
    if (put_greeks) out["pe_greeks"] = payoff::greeks_to_json(*put_greeks);
    rows.push_back(std::move(out));
  }

  json data = json::object();
  data["index"] = chain.underlying;
  data["expiry"] = chain.expiry;
  data["spot"] = foundation::json::finite_or_null(spot);
  data["atm_strike"] = foundation::json::finite_or_null(atm);
  data["rows"] = std::move(rows);
  return data;
}

module_events::KotakEventPtr kotak_chain_snapshot_event(const KotakMarketState& state) {
  // The shared pointer keeps this chain alive and unchanged even if another one is installed while
  // the snapshot is built.
  const auto chain = state.kotak_chain_state_snapshot();
  if (!chain) return nullptr;
  return module_events::kotak_event_message(
      "option_chain_snapshot", kotak_chain_snapshot_data(state, *chain), state.clock());
}

std::vector<KotakFreshOptionQuote> kotak_fresh_option_quotes(
    std::span<const KotakInstrument> instruments, std::string_view underlying,
    std::optional<std::string_view> expiry, const KotakMarketState& state) {
  const auto wanted_symbol = registry::kotak_canonical_index_symbol(underlying);
  std::vector<KotakFreshOptionQuote> out;
  for (const auto& i : instruments) {
    if (!state.kotak_quote_is_fresh(i.exchange_segment, i.instrument_token)) continue;
    if (!i.instrument_name) continue;
    // Names that differ match only when both have a canonical symbol; two names without one are
    // not treated as equal.
    if (!iequals(*i.instrument_name, underlying)) {
      const auto symbol = registry::kotak_canonical_index_symbol(*i.instrument_name);
      if (!symbol || !wanted_symbol || *symbol != *wanted_symbol) continue;
    }
    // Past this check both expiries are present or both absent, which makes `*expiry` valid on the
    // next line.
    if (i.expiry.has_value() != expiry.has_value()) continue;
    if (i.expiry && *i.expiry != *expiry) continue;
    KotakOptionSide side;
    if (i.option_type == "CE") {
      side = KotakOptionSide::Call;
    } else if (i.option_type == "PE") {
      side = KotakOptionSide::Put;
    } else {
      continue;
    }
    if (!i.strike_price) continue;
    const auto price = state.kotak_last_price(i.exchange_segment, i.instrument_token);
    // A quote's arrival time is stored before its price, so a first quote can already be fresh and
    // still have no price here.
    if (!price) continue;
    out.push_back({*i.strike_price, *price, side});
  }
  return out;
}

}  // namespace revud_iri_diradad::market::broadcast
