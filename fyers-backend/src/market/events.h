// fyers_backend::market events: what one decoded update of the Fyers market socket becomes, and
// the quotes the option-chain replies give to contracts the socket has not priced yet.
//
// `fyers_publish_ticks` merges an update into the quote cache and publishes it. An update is
// priced when its own last price is above 0 (0, a negative price and NaN are not). Under the
// quote-cache lock, over a cached tick of the token: an unpriced update takes the cached price
// and trade time; each of oi, close, volume, open, high, low, average price, last quantity, total
// buy and sell, exchange time and last trade time that it lacks is taken from the cached tick; a
// side without levels takes the cached side, and a non-depth update with one level over two or
// more cached ones replaces only the best cached level. A priced update is stored with its
// receive time and published as broker core's per-tick events (market_data, a "tick" chart
// record, then spot_update for an index or option_chain_delta and oi_update for a CE or PE
// contract); an unpriced one replaces the cached tick keeping its receive time (so depth alone
// never keeps a quote fresh) and is published as depth_update. A token outside the catalog is
// dropped without any effect.
//
// `fyers_seed_quote`: a chain row's tick enters the cache only for a token without one; over a
// cached tick only its open interest follows the chain (when the row has one). Receive times are
// never touched, so a seeded quote is never fresh.
//
// Per update the work is one token lookup in the installed catalog (read by reference through
// the catalog pointer held for the frame) and one in the quote cache.
//
// Thread safety: callable from any task. Locks, in the back end's order: the catalog lock to
// copy the catalog pointer, then the quote-cache lock for the merge; events and the chart record
// go out after both are released.
#pragma once

#include "broker-core/src/market/tick.h"
#include "fyers-backend/src/state/state.h"

#include <span>

namespace fyers_backend::market {

using broker_core::market::Tick;

// Merges and publishes one update (see above).
void fyers_publish_ticks(state::FyersState& state, Tick tick);
// The same for the updates of one frame, in order: the catalog pointer is copied once for the
// frame and every update is merged under one hold of the quote-cache lock; the events of each
// follow in order once it is released. The updates are moved from.
void fyers_publish_ticks(state::FyersState& state, std::span<Tick> ticks);

// Gives `tick` to the quote cache as a chain-derived quote (see above).
void fyers_seed_quote(state::FyersState& state, const Tick& tick);

}  // namespace fyers_backend::market
