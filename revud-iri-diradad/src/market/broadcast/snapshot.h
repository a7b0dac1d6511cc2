// revud_iri_diradad::market::broadcast snapshot: the selected option chain as one
// "option_chain_snapshot" event, the ATM strike by put-call parity, and the fresh option quotes.
//
// The snapshot is rebuilt from the chain's shared snapshot and the last prices at every call:
// underlying, expiry, spot (0 without a price), the ATM strike (parity, else the row nearest the
// spot, the lower strike on ties, 0 without rows) and one row per strike with both legs' ids,
// prices (0 without one) and Greeks. In each row the out-of-the-money leg is solved first and
// lends its implied volatility to the other. Prices of any age count.
//
// Thread safety: every function may be called from any thread; the market state's read locks are
// held for one lookup each, so one snapshot may combine prices of slightly different moments.
#pragma once

#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::market::broadcast {

// The strike of the row with the smallest |C - P| among the rows whose two legs both have a
// price above 0 (the earliest on equal differences); none when no row qualifies.
[[nodiscard]] std::optional<double> kotak_atm_strike_by_parity(const KotakMarketState& state,
                                                               const KotakChainState& chain);
// The same with the chain's prices already read (`kotak_chain_prices`).
[[nodiscard]] std::optional<double> kotak_atm_strike_by_parity(
    const KotakChainState& chain, const std::vector<KotakRowPrices>& prices);

// The snapshot's data for `chain` (see the top).
[[nodiscard]] nlohmann::json kotak_chain_snapshot_data(const KotakMarketState& state,
                                                       const KotakChainState& chain);

// The "option_chain_snapshot" event of the selected chain; null when no chain is selected.
[[nodiscard]] module_events::KotakEventPtr kotak_chain_snapshot_event(
    const KotakMarketState& state);

enum class KotakOptionSide { Call, Put };

struct KotakFreshOptionQuote {
  double strike = 0.0;
  double last_price = 0.0;
  KotakOptionSide side = KotakOptionSide::Call;
  friend bool operator==(const KotakFreshOptionQuote&, const KotakFreshOptionQuote&) = default;
};

// In the instruments' order, the options of `underlying` (ASCII case ignored, or the same
// canonical index symbol) whose expiry equals `expiry` exactly (or both are absent), whose type
// is exactly "CE" or "PE", with a strike, and whose quote is fresh and priced.
[[nodiscard]] std::vector<KotakFreshOptionQuote> kotak_fresh_option_quotes(
    std::span<const KotakInstrument> instruments, std::string_view underlying,
    std::optional<std::string_view> expiry, const KotakMarketState& state);

}  // namespace revud_iri_diradad::market::broadcast
