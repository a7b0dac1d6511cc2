// zerodha_backend::market atm: the ATM strike, synthetic futures price and ATM straddle of every
// tracked option chain, kept current tick by tick.
//
// The tracked chains are the (underlying, expiry, exchange) of every followed chain and of every
// pinned CE/PE option of a supported underlying (NIFTY, SENSEX, BANKEX, FINNIFTY, BANKNIFTY,
// MIDCPNIFTY by `name`), each once, in byte order. For each chain that a tick concerns (a row of
// the chain's name and expiry, or the index of its underlying), `track_atm_updates` derives the
// synthetic forward and its ATM strike and publishes `atm_strike_update` and
// `synthetic_futures_update` only when the value changed from the one last published for
// (underlying, expiry) (the quote cache's published pair, emptied with the cache), then
// `atm_straddle_update` {time, underlying, expiry, strike, value} when the straddle may have
// changed (a tick of one of its legs, or a change of the chain), and queues that straddle with
// the chart recorder (`record_chart_event`, kind "atm", key "<underlying>:<expiry>").
//
// Thread safety: takes the master's read lock (held to the end), the subscription set's mutex
// (released again), then the market-data mutex (held to the end); publishing and queueing the
// record do not block.
#pragma once

#include "zerodha-backend/src/app/state.h"

#include <cstdint>

namespace zerodha_backend::market {

struct MarketDataState;

// `observed_ms`: the time the tick was processed, milliseconds since the Unix epoch (UTC).
void track_atm_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                       std::uint32_t token, std::int64_t observed_ms);
void track_atm_updates(const app::ZerodhaState& state, std::uint32_t token,
                       std::int64_t observed_ms);

}  // namespace zerodha_backend::market
