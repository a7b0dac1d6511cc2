// revud_iri_diradad::market::broadcast events: the market-stream events of one decoded feed
// message, and the Black-Scholes Greeks of a chain leg with their fallbacks.
//
// `kotak_publish_feed_updates` turns one `SFeedMessage` into its events, in this order: a
// `Quote` of a chain leg gives "option_chain_delta", "oi_update", "market_data"; an `Ltp` of a
// leg "option_chain_delta", "market_data"; any other priced instrument "market_data" alone; an
// index value "spot_update", then "atm_strike_update" when it is the selected chain's index; an
// exchange status "market_status"; an indicative close of a known index
// "cas_indicative_close_update". It reads the market state (which the caller has already updated
// with this message) and writes nothing into it. The chain is the state's shared snapshot, so a
// message costs a pointer copy, not a copy of the chain.
//
// Greeks of a leg: time to 15:30 IST (10:00 UTC) of the chain's expiry date, at least 60 s, in
// years of 31,557,600 s; the state's risk-free rate; the spot replaced by the put-call parity
// forward of the ATM row when it has both prices. A leg whose own price gives no implied
// volatility borrows one from a given volatility, the other leg at its strike, or the ATM row.
//
// Thread safety: every function may be called from any thread; each takes only the market
// state's short read locks and none across the JSON work. Events of one call keep their order.
#pragma once

#include "broker-core/src/payoff/pricing.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::market::broadcast {

using broker_core::payoff::Greeks;

// A year of 365.25 days, in seconds.
inline constexpr double kSecondsPerYear = 31'557'600.0;
// The shortest time to expiry a leg is priced with.
inline constexpr std::int64_t kMinSecondsToExpiry = 60;

// The token read as a signed 64-bit decimal integer (an optional leading "+" or "-", digits, and
// nothing else); none otherwise.
[[nodiscard]] std::optional<std::int64_t> kotak_token_integer(std::string_view token);

// The same as a JSON integer, or null.
[[nodiscard]] nlohmann::json kotak_token_json(std::string_view token);

// Years from `now` to 10:00 UTC of `date`, whole seconds truncated toward zero, at least 60 s.
[[nodiscard]] double kotak_years_to_expiry(registry::ExpiryDate date,
                                           foundation::runtime::SystemTime now);

// The strike of the first row nearest to `spot` (first on ties); 0 without rows.
[[nodiscard]] double kotak_nearest_row_strike(const KotakChainState& chain, double spot);

// e^(-rT) (C + atm - P) of the first row within 0.0001 of `atm` when both of its legs have a
// price above 0 and the result is positive and finite; else `spot`. `prices` are the chain's
// (`kotak_chain_prices`).
[[nodiscard]] double kotak_parity_spot(const KotakChainState& chain,
                                       const std::vector<KotakRowPrices>& prices, double atm,
                                       double spot, double rate, double years);

// Publishes one "market_data" event when the token is an integer and the price is positive and
// finite; otherwise nothing.
void kotak_publish_market_data(const KotakMarketState& state, std::string_view token, double price,
                               const module_events::ModuleChannel& channel);

// Publishes the events of one message (see the top). Never fails; a send without receivers is
// dropped.
void kotak_publish_feed_updates(const KotakMarketState& state,
                                const feed::protocol::SFeedMessage& message,
                                const module_events::ModuleChannel& channel);

// The leg's Greeks for the chain's spot, time and rate (see the top); none when the price is at
// most 0, the spot has no price above 0, the expiry date is unknown, or no volatility is found.
[[nodiscard]] std::optional<Greeks> kotak_leg_greeks_from_chain(const KotakMarketState& state,
                                                                const KotakChainState& chain,
                                                                double strike,
                                                                std::string_view option_type,
                                                                double price);

// The leg's Greeks at the given inputs: from its own price, else from `given_iv`, else from the
// other leg at the same strike, else from the ATM row's call (then its put). None when the price
// is at most 0, the type is not exactly "CE" or "PE", or every volatility fails.
[[nodiscard]] std::optional<Greeks> kotak_leg_greeks(const KotakMarketState& state,
                                                     const KotakChainState& chain, double strike,
                                                     std::string_view option_type, double price,
                                                     double spot, double atm, double years,
                                                     double rate, std::optional<double> given_iv);
// The same with the chain's prices already read (`kotak_chain_prices`).
[[nodiscard]] std::optional<Greeks> kotak_leg_greeks(const KotakChainState& chain,
                                                     const std::vector<KotakRowPrices>& prices,
                                                     double strike, std::string_view option_type,
                                                     double price, double spot, double atm,
                                                     double years, double rate,
                                                     std::optional<double> given_iv);

}  // namespace revud_iri_diradad::market::broadcast
