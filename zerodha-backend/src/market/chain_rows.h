// zerodha_backend::market chain rows: the current picture of the followed option chains as a
// list of market events, ready to publish or to replay to a newly connected client.
//
// The list holds one `spot_update` {index, spot} per index row with a cached tick (master order),
// then one `option_chain_snapshot` {index, expiry, rows, atm_strike, synthetic_futures} per
// followed chain. A row per strike (ascending) carries `strike`, `ce_id`, `pe_id`, `ce_price`,
// `pe_price`, `straddle` and, per leg side, `<side>_greeks` and, when the leg has a cached tick,
// `<side>_received_at` (milliseconds since the Unix epoch), `<side>_price` and `<side>_oi`.
//
// Thread safety: takes the master's read lock, the subscription set's mutex and the quote
// cache's mutex, in that order, for the whole build; publishes nothing.
#pragma once

#include "zerodha-backend/src/app/state.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zerodha_backend::market {

using ChainEvent = std::pair<std::string, nlohmann::json>;

[[nodiscard]] std::vector<ChainEvent> build_option_chain_rows(const app::ZerodhaState& state);

// Publishes each event on the market channel, in order.
void publish_chain_events(const app::ZerodhaState& state, std::vector<ChainEvent> events);

}  // namespace zerodha_backend::market
