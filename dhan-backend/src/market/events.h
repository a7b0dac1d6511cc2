// dhan_backend::market events: what one decoded market tick becomes, and the feed's token set.
//
// `dhan_publish_ticks` merges a tick into the quote cache and publishes it. The merge, under the
// market lock: a previous-close tick (mode "6") loses its open interest first; a tick whose own
// price is not above 0 takes the cached price and trade time; a missing open interest, close or
// volume is taken from the cached tick; a tick without bids takes both depth sides of the cached
// one. A tick that carried no price of its own only refreshes the cached values (`replace_tick`,
// so it never makes a quote fresh) and publishes nothing; any other is stored with its receive
// time and, after the lock, published on the market stream: `market_data` {instrument_id, price,
// tick}, a "tick" chart record, then `spot_update` {index, spot} for an index (segment IDX_I), or
// `option_chain_delta` {index, expiry, strike, option_type, instrument_id, price, straddle null}
// and, when the merged tick has an open interest, `oi_update` {..., open_interest} for a CE or PE
// contract. A token outside the catalog is dropped without any effect.
//
// Per tick the work is one token lookup in the installed catalog and one in the quote cache; the
// per-tick events are reused records (broker core's EventRecycler) written over in place, and
// the chart record is queued without waiting for the disk.
//
// Thread safety: callable from any task. Locks, in the back end's order and never while an event
// is built or sent: the catalog lock to take the installed catalog; the market lock for the merge.
// `dhan_collect_feed_tokens` holds catalog, subscriptions and pins together.
#pragma once

#include "broker-core/src/feed/tick_events.h"
#include "broker-core/src/market/tick.h"
#include "broker-core/src/routes/market_routes.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::market {

using broker_core::market::Tick;

// The most instruments one market-feed connection streams.
inline constexpr std::size_t kFeedTokenLimit = 5000;

// Whether a catalog option text marks an option contract: exactly "CE" or "PE".
[[nodiscard]] inline bool is_option_contract(std::string_view option) {
  return option == "CE" || option == "PE";
}

// Merges and publishes one tick (see above).
void dhan_publish_ticks(const lib::DhanState& state, Tick tick);
// The ticks of one frame in order, each merged after the one before it, under one hold of the
// market lock; their events follow after the lock, in the same order.
void dhan_publish_ticks(const lib::DhanState& state, std::span<const Tick> ticks);

// The common quote record of a tick (broker core's feed events).
using broker_core::feed::tick_quote_json;
using broker_core::feed::write_tick_quote_into;

// Whether the feed must stream `instrument` for the chain subscriptions: an index of one of the
// always-streamed names, or a CE or PE contract that the first matching subscription (underlying,
// expiry or none, strike bounds inclusive) selects.
[[nodiscard]] bool chain_selects_instrument(const catalog::Instrument& instrument,
                                            std::span<const nlohmann::json> subscriptions);

// The tokens the market feed streams: those the subscriptions select and every pinned one,
// ascending. Error: "Dhan supports at most 5,000 active instruments in this connection. Reduce
// subscription ranges or chart pins." above kFeedTokenLimit.
[[nodiscard]] std::expected<std::set<std::uint32_t>, std::string> dhan_collect_feed_tokens(
    const lib::DhanState& state);

// The comma-separated tokens of a quote request (broker core's market routes).
using broker_core::routes::parse_quote_tokens;

}  // namespace dhan_backend::market
