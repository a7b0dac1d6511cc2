// zerodha_backend::market fanout: everything one live tick becomes.
//
// `publish_market_updates` stores the tick in the quote cache and publishes, in order:
// `market_data` {instrument_id, price, tick}; then by the instrument's master row (or, for a
// token outside the master, its row in the instrument cache): for an index `spot_update` {index,
// spot}, and when that spot centres chains that waited for it, the chain events of
// chain_rows.h; for any other row with an expiry `option_chain_delta` {index, expiry, strike,
// option_type, instrument_id, price, straddle (null), greeks} and, when the tick carries open
// interest, `oi_update` {index, expiry, strike, option_type, instrument_id, open_interest}; and
// finally the ATM tracking of atm.h. It never fails towards its caller: a failed re-centring is
// published as a `notification` {message, type "error"}.
//
// Per tick the work is proportional to the tick: rows are found through the master's index by
// token, and the pricing context and Greeks through the index's chain tables. The events of every
// tick are reused records (event.h's EventRecycler) whose data is written over in place, so a
// steady feed publishes them without allocating.
//
// Thread safety: runs on the market stream's task, one tick at a time. Locks (all blocking,
// in-memory work only, none held while publishing): master read lock and the instrument cache to
// find the row; the market-data mutex to store; master read lock with the subscription set for a
// re-centring; master read lock with the market-data mutex for the Greeks.
#pragma once

#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/market/protocol.h"

#include <nlohmann/json_fwd.hpp>

namespace zerodha_backend::market {

struct MarketDataState;
struct StreamServices;

void publish_market_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                            const Tick& tick);
// The same for a tick already stored in `market_data`'s quote cache (the ticker session stores
// each frame's ticks together).
void publish_stored_market_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                                   const Tick& tick);
// The tick's JSON form (its members in declared order) embedded as a record, as
// embed_record(tick_json(tick)) makes it.
[[nodiscard]] nlohmann::json tick_record(const Tick& tick);

// Over the state's own market-data state.
void publish_market_updates(const app::ZerodhaState& state, const Tick& tick);

// `services` with the tick fan-out above (over the session's market-data state) and the desired
// token set of pins.h as the session's hooks.
[[nodiscard]] StreamServices with_chain_services(StreamServices services);

}  // namespace zerodha_backend::market
