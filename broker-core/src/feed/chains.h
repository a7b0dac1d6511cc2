// broker_core::feed chains: the option chains of a stream back end, built from its instrument
// master's `MarketIndex` (Kite-style rows in catalog order) and its quote cache.
//
// The chains are the subscriptions followed by one chain {expiry, underlying} for every pinned
// CE or PE row with an expiry whose chain is not listed yet, in master order. A chain's snapshot
// has one row per strike key (the strike times 100, rounded half away from zero) in ascending
// order, with both legs' ids and lots, and for a leg with a cached tick priced above 0 its price,
// open interest, receive time (milliseconds, null without one) and Greeks; the straddle of each
// row, the ATM strike and the synthetic future come from broker core's derived values at the
// risk-free rate 0.06. Only fresh quotes price the ATM strike, the forward and the Greeks'
// context.
//
// Every "first row that ..." of the chain rules is answered from the index's tables (the group
// of one name and expiry, the index rows, the rows of a token), each giving what the walk in
// master order finds first, so a pass costs the chains it builds, not the master.
//
// Thread safety: the builders run while the caller holds its master lock (or a snapshot of an
// immutable master) and the quote-cache mutex, or over a copy of the quotes they read
// (chain_quote_tokens); chain_snapshot_envelopes takes the quote-cache mutex itself, only to
// copy; publish_chain_analytics runs after every lock is released.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/market/index.h"
#include "broker-core/src/market/quotes.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace broker_core::feed {

// The risk-free rate the chains' Greeks and forwards use.
inline constexpr double kChainRiskFreeRate = 0.06;

// The strike key of a row: strike * 100 rounded half away from zero, saturating, NaN as 0.
[[nodiscard]] std::int64_t chain_strike_key(double strike);

// The subscriptions in their order, then {expiry, underlying} of each pinned CE or PE row with an
// expiry whose pair (both texts) no earlier chain names, in master order.
[[nodiscard]] std::vector<nlohmann::json> chain_selections(
    const market::MarketIndex& index, std::vector<nlohmann::json> subscriptions,
    const std::set<std::uint32_t>& pinned);
// The same for pinned tokens in any order, a token listed more than once counting once.
[[nodiscard]] std::vector<nlohmann::json> chain_selections(
    const market::MarketIndex& index, std::vector<nlohmann::json> subscriptions,
    std::span<const std::uint32_t> pinned);

// Which cached legs show their quote: any with a tick, or only those priced above 0 (the others
// show only their id and lot).
enum class ChainLegQuotes { AnyTick, PricedTick };

// The data of one "option_chain_snapshot" {atm_strike, expiry, index, rows, synthetic_futures} of
// `selection` (its `underlying` and `expiry` texts, the empty text for a missing one). `rows` is
// held as its text (foundation::json::embed_record_text), exactly what the writer makes of the
// array of row objects; read it with foundation::json::embedded_record or from the written event.
[[nodiscard]] nlohmann::json chain_snapshot_data(const market::MarketIndex& index,
                                                 const market::QuoteCache& quotes,
                                                 const nlohmann::json& selection,
                                                 foundation::runtime::SystemTime now,
                                                 ChainLegQuotes shown = ChainLegQuotes::AnyTick);

// The token of every quote the snapshots of `selections` read (each chain's index row's and every
// row of its group), chain after chain, in the order the snapshots read them; a token two chains
// share is listed twice and copied twice alike. Copied with QuoteCache::copy_quotes_to under the
// lock of the quotes and taken into a cache of its own on the same clock after it, they give the
// snapshots of `selections` with the same results; the list is made before the lock.
[[nodiscard]] std::vector<std::uint32_t> chain_quote_tokens(
    const market::MarketIndex& index, std::span<const nlohmann::json> selections);

// One chain's "option_chain_snapshot" envelope, and the straddle of the first of its rows at
// exactly its ATM strike when that row has one (the analytics publish it without reading the
// rows' text).
struct ChainSnapshot {
  nlohmann::json envelope;
  std::optional<double> atm_straddle;
};

// One snapshot per selection, in order: `quotes_mutex` (the lock of `quotes`) is held only while
// the selections' quotes are copied; the rows, Greeks and forwards are valued from the copy after
// it, at the clock's time read under the lock.
[[nodiscard]] std::vector<ChainSnapshot> chain_snapshots(
    const market::MarketIndex& index, const market::QuoteCache& quotes, std::mutex& quotes_mutex,
    const std::shared_ptr<const foundation::runtime::Clock>& clock,
    std::span<const nlohmann::json> selections, ChainLegQuotes shown = ChainLegQuotes::AnyTick);
// Their envelopes alone, in order.
[[nodiscard]] std::vector<nlohmann::json> snapshot_envelopes(std::vector<ChainSnapshot> snapshots);
// The same as chain_snapshots, envelopes only.
[[nodiscard]] std::vector<nlohmann::json> chain_snapshot_envelopes(
    const market::MarketIndex& index, const market::QuoteCache& quotes, std::mutex& quotes_mutex,
    const std::shared_ptr<const foundation::runtime::Clock>& clock,
    std::span<const nlohmann::json> selections, ChainLegQuotes shown = ChainLegQuotes::AnyTick);

// For each snapshot in order: when its ATM strike and synthetic future are numbers,
// "atm_strike_update" {atm_strike, expiry, index} and "synthetic_futures_update" {expiry, index,
// price}, and when the first row at exactly the ATM strike has a straddle "atm_straddle_update"
// {expiry, strike, time, underlying, value} with its "atm" chart record (key "index:expiry");
// then the snapshot's data as "option_chain_snapshot".
void publish_chain_analytics(std::vector<ChainSnapshot> snapshots,
                             const events::EventSender& market,
                             const std::shared_ptr<const charts::ChartRecorder>& recorder,
                             const foundation::runtime::Clock& clock);

// Name -> cached last price of every INDICES row with a cached tick, whatever its age; of two
// rows of one name the later in master order wins.
[[nodiscard]] nlohmann::json chain_index_spots(const market::MarketIndex& index,
                                               const market::QuoteCache& quotes);

// The first CE or PE row of the subscription's underlying and expiry (or of no expiry when the
// subscription's is not a text), described as {exchange, expiry, lot_size, lower_strike,
// master_name, tick_size, underlying, upper_strike}; null when none.
[[nodiscard]] nlohmann::json describe_chain_selection(const market::MarketIndex& index,
                                                      const nlohmann::json& subscription);

// The expiries (ascending, once each) of the CE and PE rows named `underlying` that are not
// before `today` (YYYY-MM-DD, compared as texts).
[[nodiscard]] std::vector<std::string> chain_option_expiries(
    std::span<const market::MasterInstrument> rows, std::string_view underlying,
    std::string_view today);

// The underlyings the option-chain screens offer, in order.
inline constexpr std::string_view kChainUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                                         "MIDCPNIFTY", "SENSEX",    "BANKEX"};

}  // namespace broker_core::feed
