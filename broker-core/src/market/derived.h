// broker_core::market derived: the values derived per option chain (underlying, expiry) from
// the master and the live quotes: the synthetic forward of the chain's at-the-money call/put pair
// with the strike nearest to it, the pricing context in which legs are valued, and each leg's
// implied volatility and Greeks.
//
// A chain of (U, X) is the set of rows named U with expiry X (exact texts), type CE or PE and a
// finite strike above 0; membership goes by `name`, not by the canonical underlying. A price is
// usable when the quote is fresh (quotes.h) and its last price finite and above 0.
//
// `now` (the caller's wall clock) measures the time to expiry; freshness is judged by the cache.
//
// Thread safety: every function runs while the caller holds its master's read lock (under which
// it got the index) and the quote cache's mutex, in that order; the synthetic memo's own mutex
// is taken inside. Nothing suspends or does input/output.
#pragma once

#include "broker-core/src/market/index.h"
#include "broker-core/src/market/quotes.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/runtime/clock.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace broker_core::market {

using broker_core::payoff::Greeks;
using foundation::runtime::SystemTime;

// A year of 365 days, in seconds.
inline constexpr double kSecondsPerYear = 31'536'000.0;

// The token's last price when its quote is fresh (by the cache's own clock) and the price finite
// and above 0.
[[nodiscard]] std::optional<double> fresh_positive_ltp(const QuoteCache& quotes,
                                                       std::uint32_t token);

// Of the strikes of the chain of (underlying, expiry) the nearest to `target`, the lower one on
// equal distance; none for an empty chain.
[[nodiscard]] std::optional<double> nearest_chain_strike(const MarketIndex& index,
                                                         std::string_view underlying,
                                                         std::string_view expiry, double target);

// (ATM strike, forward F = K0 + C - P) of the chain, K0 being the chain strike nearest to the
// index spot and C, P the usable prices of its first call and put; none when the index row, its
// spot, the chain, a leg or a price is missing, or F is not finite and above 0. Memoised per
// chain in the cache (same chain, pair and prices: same answer without the strike search).
[[nodiscard]] std::optional<SyntheticPair> synthetic_forward_from_chain(const MarketIndex& index,
                                                                        const QuoteCache& quotes,
                                                                        std::string_view underlying,
                                                                        std::string_view expiry);
// The same for a group already looked up (the chain is its members).
[[nodiscard]] std::optional<SyntheticPair> synthetic_forward_of_group(const MarketIndex& index,
                                                                      const QuoteCache& quotes,
                                                                      const LegGroup& group);

// Appends to `tokens` the token of every quote the derived values of the chain of `group` read:
// its index row's and every one of its rows'. Their quotes copied from the cache under its mutex
// (QuoteCache::copy_quotes_to) give the chain's values over the copy, with the same results,
// after that mutex is released; the list is made before the mutex is taken.
void append_chain_quote_tokens(const MarketIndex& index, const LegGroup& group,
                               std::vector<std::uint32_t>& tokens);
// The same for a chain of `underlying` without rows: its index row's token alone.
void append_index_quote_token(const MarketIndex& index, std::string_view underlying,
                              std::vector<std::uint32_t>& tokens);

struct PricingContext {
  std::optional<double> atm_strike;  // present exactly when a synthetic forward was found
  const MarketIndex* instruments = nullptr;
  const QuoteCache* quotes = nullptr;
  double underlying_price = 0.0;  // e^(-rT) F, or the index's usable spot
  double rate = 0.0;
  double time_to_expiry = 0.0;  // years, above 0
  SystemTime now{};
};

// The context of (underlying, expiry); none without a rate, rows, an index row with a usable
// spot, a readable expiry, or time left before 15:30 IST of the expiry date.
[[nodiscard]] std::optional<PricingContext> underlying_pricing_context(
    const MarketIndex& index, const QuoteCache& quotes, std::string_view underlying,
    std::string_view expiry, std::optional<double> rate, SystemTime now);
// The same for a group already looked up (its name and expiry).
[[nodiscard]] std::optional<PricingContext> pricing_context_of_group(const MarketIndex& index,
                                                                     const QuoteCache& quotes,
                                                                     const LegGroup& group,
                                                                     std::optional<double> rate,
                                                                     SystemTime now);

// The Greeks of master row `leg` at its own usable price, or else at the volatility of its
// partner at the same strike or of an at-the-money leg (in that order, master order within each);
// none when no volatility is found.
[[nodiscard]] std::optional<Greeks> option_leg_greeks(const PricingContext& context,
                                                      std::uint32_t leg);

// The implied volatilities one context has solved, by master row (none where the leg's price
// gives none): a leg's volatility is the same whichever leg it is borrowed for, so a chain valued
// leg by leg solves each once.
using SolvedVolatilities = std::unordered_map<std::uint32_t, std::optional<double>>;
// The same, taking and keeping the volatilities in `solved` (used with one context only).
[[nodiscard]] std::optional<Greeks> option_leg_greeks(const PricingContext& context,
                                                      std::uint32_t leg,
                                                      SolvedVolatilities& solved);

}  // namespace broker_core::market
