/*
 * Derives option-chain values from the master index and the quote cache, each step building on the
 * one before. The index spot picks a strike, that strike's call and put give a synthetic forward,
 * the forward (or the spot without one) becomes the context's underlying price, and legs are then
 * solved for volatility and Greeks against that context. The context keeps bare pointers to the
 * index and the quotes, so both must outlive it.
 */
#include "broker-core/src/market/derived.h"

#include <cmath>
#include <string>

namespace broker_core::market {

namespace payoff = broker_core::payoff;

namespace {

// The first row of the list with that type.
std::uint32_t first_of_type(const MarketIndex& index, const std::vector<std::uint32_t>& rows,
                            std::string_view type) {
  for (auto i : rows) {
    if (index.row(i).instrument_type == type) return i;
  }
  return kNoRow;
}

}  // namespace

std::optional<double> fresh_positive_ltp(const QuoteCache& quotes, std::uint32_t token) {
  if (!quotes.is_quote_fresh(token)) return std::nullopt;
  const Tick* tick = quotes.tick(token);
  // The null test has to come first, since the price is read through the pointer.
  if (!tick || !std::isfinite(tick->last_price) || !(tick->last_price > 0)) return std::nullopt;
  return tick->last_price;
}

void append_index_quote_token(const MarketIndex& index, std::string_view underlying,
                              std::vector<std::uint32_t>& tokens) {
  const std::uint32_t index_row = index.index_row(underlying);
  if (index_row != kNoRow) tokens.push_back(index.row(index_row).instrument_token);
}

void append_chain_quote_tokens(const MarketIndex& index, const LegGroup& group,
                               std::vector<std::uint32_t>& tokens) {
  append_index_quote_token(index, group.name, tokens);
  for (const auto& [strike, rows] : group.legs) {
    for (const std::uint32_t row : rows) tokens.push_back(index.row(row).instrument_token);
  }
  // Strikeless rows are needed too: option_leg_greeks reads their quotes when the context has no
  // at-the-money strike.
  for (const std::uint32_t row : group.strikeless) {
    tokens.push_back(index.row(row).instrument_token);
  }
}

std::optional<double> nearest_chain_strike(const MarketIndex& index, std::string_view underlying,
                                           std::string_view expiry, double target) {
  const LegGroup* group = index.group(underlying, expiry);
  if (!group) return std::nullopt;
  return group->nearest_strike(target);
}

std::optional<SyntheticPair> synthetic_forward_of_group(const MarketIndex& index,
                                                        const QuoteCache& quotes,
                                                        const LegGroup& group) {
  // The expiry is dereferenced below as part of the memo key, and a group without one has no chain
  // strikes anyway.
  if (!group.expiry) return std::nullopt;
  const std::uint32_t index_row = index.index_row(group.name);
  if (index_row == kNoRow) return std::nullopt;
  auto spot = fresh_positive_ltp(quotes, index.row(index_row).instrument_token);
  if (!spot) return std::nullopt;
  // K0 is only the strike nearest the spot; the strike returned at the end is searched again from
  // the forward and can differ.
  auto k0 = group.nearest_strike(*spot);
  if (!k0) return std::nullopt;
  const auto& at_k0 = group.legs_at(*k0);
  const std::uint32_t call = first_of_type(index, at_k0, "CE");
  const std::uint32_t put = first_of_type(index, at_k0, "PE");
  if (call == kNoRow || put == kNoRow) return std::nullopt;
  const std::uint32_t call_token = index.row(call).instrument_token;
  const std::uint32_t put_token = index.row(put).instrument_token;
  auto c = fresh_positive_ltp(quotes, call_token);
  auto p = fresh_positive_ltp(quotes, put_token);
  if (!c || !p) return std::nullopt;

  const std::string_view u = group.name;
  const std::string_view x = *group.expiry;
  return quotes.with_synthetic_memo(
      [&](ChainMap<SyntheticMemoEntry>& memo) -> std::optional<SyntheticPair> {
        auto chains = memo.find(u);
        if (chains != memo.end()) {
          auto entry = chains->second.find(x);
          if (entry != chains->second.end()) {
            const SyntheticMemoEntry& e = entry->second;
            // A hit needs the same chain fingerprint, strike, tokens and exact prices. The
            // fingerprint mixes each chain row's token, type and strike, so a changed chain is
            // recomputed even when the pair's prices have not moved.
            if (e.chain_fingerprint == group.chain_fingerprint && e.pair_strike == *k0 &&
                e.call_token == call_token && e.put_token == put_token && e.call_price == *c &&
                e.put_price == *p) {
              return SyntheticPair{e.atm_strike, e.forward};
            }
          }
        }
        // With strikes 50 apart and a spot of 22,440, K0 is 22,450; a call at 180 and a put at 120
        // give a forward of 22,510, whose nearest strike is 22,500.
        const double forward = *k0 + *c - *p;
        // Leaving here keeps any older memo entry, which does no harm because its inputs are
        // compared before it is used.
        if (!std::isfinite(forward) || !(forward > 0)) return std::nullopt;
        auto atm = group.nearest_strike(forward);
        if (!atm) return std::nullopt;
        SyntheticMemoEntry fresh{*atm,       forward,  group.chain_fingerprint, *k0, *c, *p,
                                 call_token, put_token};
        // The iterator must be moved to the new entry, as the lookup below goes through it. Key
        // strings are built only when something is inserted; lookups use the views.
        if (chains == memo.end()) chains = memo.try_emplace(std::string(u)).first;
        auto slot = chains->second.find(x);
        if (slot == chains->second.end()) {
          chains->second.try_emplace(std::string(x), fresh);
        } else {
          slot->second = fresh;
        }
        return SyntheticPair{*atm, forward};
      });
}

std::optional<SyntheticPair> synthetic_forward_from_chain(const MarketIndex& index,
                                                          const QuoteCache& quotes,
                                                          std::string_view underlying,
                                                          std::string_view expiry) {
  const LegGroup* group = index.group(underlying, expiry);
  if (!group) return std::nullopt;
  return synthetic_forward_of_group(index, quotes, *group);
}

std::optional<PricingContext> pricing_context_of_group(const MarketIndex& index,
                                                       const QuoteCache& quotes,
                                                       const LegGroup& group,
                                                       std::optional<double> rate, SystemTime now) {
  if (!rate || index.rows().empty()) return std::nullopt;
  const std::uint32_t index_row = index.index_row(group.name);
  if (index_row == kNoRow) return std::nullopt;
  auto spot = fresh_positive_ltp(quotes, index.row(index_row).instrument_token);
  if (!spot || !group.expires_at) return std::nullopt;
  // Whole seconds, cut toward zero: seven days are 604,800 s, or about 0.0192 years, while less
  // than one second left becomes 0 and yields no context.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*group.expires_at - now);
  const double t = static_cast<double>(left.count()) / kSecondsPerYear;
  if (!(t > 0)) return std::nullopt;

  PricingContext c;
  c.instruments = &index;
  c.quotes = &quotes;
  c.rate = *rate;
  c.time_to_expiry = t;
  c.now = now;
  if (auto synthetic = synthetic_forward_of_group(index, quotes, group)) {
    c.atm_strike = synthetic->first;
    // Discounts the forward to today, so growing it at the same rate over the same time gives the
    // forward back. A forward of 22,510 at rate 0.06 and 0.02 years becomes about 22,483.
    c.underlying_price = std::exp(-*rate * t) * synthetic->second;
  } else {
    c.underlying_price = *spot;
  }
  return c;
}

std::optional<PricingContext> underlying_pricing_context(
    const MarketIndex& index, const QuoteCache& quotes, std::string_view underlying,
    std::string_view expiry, std::optional<double> rate, SystemTime now) {
  if (!rate || index.rows().empty()) return std::nullopt;
  const LegGroup* group = index.group(underlying, expiry);
  if (group) return pricing_context_of_group(index, quotes, *group, rate, now);
  // No row carries that name and expiry: the context still stands on the index spot, if the
  // expiry reads as a date.
  LegGroup empty;
  empty.name = std::string(underlying);
  empty.expiry = std::string(expiry);
  empty.expires_at = expiry_cutoff(expiry);
  return pricing_context_of_group(index, quotes, empty, rate, now);
}

std::optional<Greeks> option_leg_greeks(const PricingContext& c, std::uint32_t leg) {
  // This map lasts for one call; to value many legs without solving shared volatilities again,
  // pass one map to the other overload.
  SolvedVolatilities solved;
  return option_leg_greeks(c, leg, solved);
}

std::optional<Greeks> option_leg_greeks(const PricingContext& c, std::uint32_t leg,
                                        SolvedVolatilities& solved) {
  const MarketIndex& index = *c.instruments;
  const double s = c.underlying_price;
  const double t = c.time_to_expiry;
  const double r = c.rate;
  // The volatility of row m at its own usable price and strike, solved once per context.
  const auto volatility = [&](std::uint32_t m, double m_price) -> std::optional<double> {
    // try_emplace stores an empty value first, so a failed solve is remembered and not repeated.
    // On a hit m_price is ignored, which is why quotes must stay unchanged while the map is in
    // use. The row must have a strike; both callers check that.
    const auto [it, fresh] = solved.try_emplace(m);
    if (fresh) {
      const MasterInstrument& row = index.row(m);
      auto sigma =
          payoff::implied_volatility(m_price, s, *row.strike, t, r, row.instrument_type != "CE");
      if (sigma) it->second = *sigma;
    }
    return it->second;
  };

  const MasterInstrument& l = index.row(leg);
  auto price = fresh_positive_ltp(*c.quotes, l.instrument_token);
  if (!price || !l.strike || !(l.instrument_type == "CE" || l.instrument_type == "PE")) {
    return std::nullopt;
  }
  const double k = *l.strike;
  const bool put = l.instrument_type != "CE";
  // Its own price first: the Greeks of the volatility it implies (greeks_from_market_price).
  if (auto own = volatility(leg, *price)) {
    // If the Greeks cannot be computed from the leg's own volatility, control goes on to the
    // borrowed ones below.
    if (auto greeks = payoff::compute_greeks(*own, s, k, t, r, put)) return *greeks;
  }

  const LegGroup& group = index.group_of_row(leg);
  // Tries one candidate: nullopt to go on, a value (possibly empty) to stop with.
  std::optional<std::optional<Greeks>> stop;
  auto attempt = [&](std::uint32_t m) -> bool {
    const MasterInstrument& row = index.row(m);
    auto m_price = fresh_positive_ltp(*c.quotes, row.instrument_token);
    if (!m_price) return false;
    // volatility() dereferences the strike, so a row without one cannot be solved. Once such a row
    // has a usable price, the search ends with no Greeks and later rows are not tried.
    if (!row.strike) {
      stop.emplace(std::nullopt);
      return true;
    }
    auto sigma = volatility(m, *m_price);
    if (!sigma) return false;
    // Only sigma is borrowed: strike and option side remain those of the requested leg, so a put
    // valued from its call's volatility still gets put Greeks.
    auto greeks = payoff::compute_greeks(*sigma, s, k, t, r, put);
    if (!greeks) return false;
    stop.emplace(*greeks);
    return true;
  };

  const std::string_view opposite = put ? "CE" : "PE";
  for (auto m : group.legs_at(k)) {
    // attempt() returning true means `stop` is filled, so dereferencing it is valid here and in
    // the loop below.
    if (index.row(m).instrument_type == opposite && attempt(m)) return *stop;
  }
  // The at-the-money rows may include the leg itself or a partner already tried; the solved map
  // then answers without another solve. Without a synthetic forward there is no such strike, and
  // the strikeless rows take their place.
  const auto& atm = c.atm_strike ? group.legs_at(*c.atm_strike) : group.strikeless;
  for (auto m : atm) {
    if (attempt(m)) return *stop;
  }
  return std::nullopt;
}

}  // namespace broker_core::market
