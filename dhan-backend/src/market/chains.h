// dhan_backend::market chains: the option chains of the Dhan back end, rebuilt from the catalog
// and the quote cache.
//
// The chains are the subscriptions followed by one chain (underlying, expiry) for every pinned CE
// or PE contract whose chain is not listed yet, in catalog order. A chain's snapshot has one row
// per strike key (the strike times 100, rounded half away from zero) in ascending order, with
// both legs' ids and lots, and for a leg with a cached tick its price, open interest, receive
// time (milliseconds, null once forgotten) and Greeks; the straddle of each row, the ATM strike
// and the synthetic future come from broker core's derived values at the risk-free rate 0.06.
// Only fresh quotes price the ATM strike, the forward and the Greeks' context.
//
// The scans are answered from the installed catalog's `MarketIndex` (the rows of one underlying
// and expiry, the index rows, the rows of a token), each giving what the catalog-order scan finds.
//
// Thread safety: callable from any task. Locks, in the back end's order: catalog (for the whole
// build), subscriptions and pins (only to copy them), market lock (only while the chains' quotes
// are copied); events are published after every lock is released.
#pragma once

#include "broker-core/src/feed/chains.h"
#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace dhan_backend::market {

// The chains' rate and strike key (broker core's chains).
using broker_core::feed::chain_strike_key;
using broker_core::feed::kChainRiskFreeRate;

// The data of one "option_chain_snapshot" {index, expiry, rows, atm_strike, synthetic_futures}
// of `chain`; the caller holds the lock of `quotes` (or passes a copy of the quotes of broker
// core's chain_quote_tokens) and keeps `installed` alive.
[[nodiscard]] nlohmann::json dhan_chain_snapshot(const nlohmann::json& chain,
                                                 const lib::DhanInstalledCatalog& installed,
                                                 const broker_core::market::QuoteCache& quotes,
                                                 foundation::runtime::SystemTime now);

// One "option_chain_snapshot" envelope per chain, subscribed chains first, then the pinned ones.
// Publishes nothing. The market lock is held only while the chains' quotes are copied.
[[nodiscard]] std::vector<nlohmann::json> dhan_build_chain_snapshots(const lib::DhanState& state);

// Builds the snapshots, then for each: when its ATM strike and synthetic future are known,
// "atm_strike_update" {atm_strike, expiry, index} and "synthetic_futures_update" {expiry, index,
// price}, and when the ATM row has a straddle "atm_straddle_update" {expiry, strike, time,
// underlying, value} with its "atm" chart record (key "index:expiry"); then the snapshot itself.
void dhan_publish_chain_analytics(const lib::DhanState& state);

// In catalog order, the strike of every record with a strike whose underlying is `underlying` and
// whose expiry is `expiry`.
[[nodiscard]] std::vector<double> chain_strike_filter(const lib::DhanInstalledCatalog& installed,
                                                      std::string_view underlying,
                                                      std::string_view expiry);

// Index name -> cached last price of every IDX_I record with a cached tick, whatever its age; of
// two records of one name the later in catalog order wins. The caller holds the market lock.
[[nodiscard]] nlohmann::json dhan_index_spots(const lib::DhanInstalledCatalog& installed,
                                              const broker_core::market::QuoteCache& quotes);

// The first CE or PE record of the subscription's underlying and expiry (or of no expiry when the
// subscription's is not a text), described as {exchange, expiry, lot_size, lower_strike,
// master_name, tick_size, underlying, upper_strike}; null when none.
[[nodiscard]] nlohmann::json dhan_describe_chain_selection(const lib::DhanState& state,
                                                           const nlohmann::json& subscription);

// The reply of the option-chain routes: {expiries, selection, spots, success, underlyings}.
[[nodiscard]] nlohmann::json dhan_option_chain_view(const lib::DhanState& state);

}  // namespace dhan_backend::market
