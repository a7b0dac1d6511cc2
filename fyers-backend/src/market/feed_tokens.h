// fyers_backend::market feed_tokens: which instruments the market socket streams, within the
// 5,000 one Fyers connection carries.
//
// The set: the main indices (index records of NIFTY, BANKNIFTY, FINNIFTY, MIDCPNIFTY,
// NIFTYNEXT50, SENSEX, BANKEX, INDIAVIX or VIX), the calls and puts inside each chain
// subscription's strike window, and every pinned token. A subscription without either bound gets
// a window here, on a private copy: the 21 distinct strikes of its underlying and expiry nearest
// the spot (the cached last price of the underlying's first index record, whatever its age; of
// two strikes equally near, the one met first in catalog order), from the nearest kept to the
// farthest. Without an index record or a price for it the subscription selects no option; with
// no strike it has no window and selects every contract of its chain.
//
// The chains are read from the installed catalog's market index (its groups of one underlying
// and expiry, legs by strike), so the work is the chains' size, not the catalog's.
//
// Thread safety: any thread. The catalog's pointer is copied under its lock; the subscriptions
// and the pins are read under their locks held together, the quote cache under its own inside
// them (the back end's lock order). Nothing in the state changes.
#pragma once

#include "fyers-backend/src/state/state.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::market {

inline constexpr std::size_t kFyersFeedLimit = 5000;
inline constexpr std::size_t kFyersWindowStrikes = 21;
inline constexpr std::string_view kFeedLimitText =
    "Fyers supports at most 5,000 instruments on Prime (100 on Standard). Reduce subscription "
    "ranges or chart pins.";

// The tokens to stream, ascending, each once; or kFeedLimitText past kFyersFeedLimit.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> fyers_collect_feed_tokens(
    const state::FyersState& state);

}  // namespace fyers_backend::market
