// zerodha_backend::market selection: which option chains may be followed and which master rows
// a followed chain covers.
//
// A followed chain is a `SubscriptionSelection` (app/state.h): one of the six chain underlyings,
// an expiry as the master writes it, the options exchange and optional strike bounds. This
// module holds the rules that decide whether a selection is acceptable, which rows it matches,
// the nearest current expiry, the default NIFTY selection, the strike window around a chain's
// reference spot, and the index spots read from the quote cache.
//
// Thread safety: every function is pure over its arguments; callers hold the locks of the rows
// and the cache they pass (master read lock, then the quote cache's mutex).
#pragma once

#include "foundation/src/runtime/clock.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/market/quotes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zerodha_backend::market {

using app::MasterInstrument;
using app::SubscriptionSelection;
using error::ApiError;

// (underlying, expiry, exchange): the key of a chain's reference spot.
using ChainKey = std::tuple<std::string, std::string, std::string>;
[[nodiscard]] ChainKey chain_key(const SubscriptionSelection& s);

// True for "CE" and "PE" exactly.
[[nodiscard]] bool is_option_type(std::string_view instrument_type);

// The earliest expiry (compared as text) not before `today` (YYYY-MM-DD) among the CE/PE rows
// with an expiry of that canonical underlying and exchange; none when there is none.
[[nodiscard]] std::optional<std::string> nearest_expiry(const std::vector<MasterInstrument>& rows,
                                                        std::string_view underlying,
                                                        std::string_view exchange,
                                                        std::string_view today);
// The same with today's Indian date at `now`.
[[nodiscard]] std::optional<std::string> nearest_expiry_at(
    const std::vector<MasterInstrument>& rows, std::string_view underlying,
    std::string_view exchange, foundation::runtime::SystemTime now);

// NIFTY on NFO at its nearest current expiry (Indian date of `now`), no strike bounds; none
// when NIFTY has no current expiry on NFO.
[[nodiscard]] std::optional<SubscriptionSelection> default_nifty_selection(
    const std::vector<MasterInstrument>& rows, foundation::runtime::SystemTime now);

// Underlying -> last price of the index rows (segment INDICES, known underlying) whose token has
// a cached tick, in master order (a later row of the same underlying wins). Freshness is not
// required.
[[nodiscard]] std::map<std::string, double> collect_index_spots(
    const std::vector<MasterInstrument>& rows, const QuoteCache& quotes);
// The same with each price as a JSON number, or null when it is not finite.
[[nodiscard]] std::map<std::string, nlohmann::json> collect_index_spot_values(
    const std::vector<MasterInstrument>& rows, const QuoteCache& quotes);

// Input "Invalid subscription selection" when the underlying is not exactly one of the six chain
// underlyings, a bound is present but not finite, or strike_min > strike_max.
[[nodiscard]] std::expected<void, ApiError> validate_subscription_selection(
    const SubscriptionSelection& selection);

// True when the row's canonical underlying, expiry (as text) and exchange are the selection's,
// its type is CE or PE, and it has a strike within the selection's bounds (both inclusive).
[[nodiscard]] bool instrument_matches_selection(const MasterInstrument& row,
                                                const SubscriptionSelection& selection);

// The tokens of the matching rows in master order. Errors: the validation's, or Input "No
// instruments match the selection in the current master" when none matches.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ApiError> resolve_selection_tokens(
    const std::vector<MasterInstrument>& rows, const SubscriptionSelection& selection);

// The strike window of a selection centred on `reference_spot`: [max(0.9 S, strike_min),
// min(1.1 S, strike_max)]; it may be empty (upper below lower).
struct StrikeWindow {
  double lower = 0.0;
  double upper = 0.0;
  [[nodiscard]] bool empty() const { return upper < lower; }
};
[[nodiscard]] StrikeWindow strike_window(const SubscriptionSelection& selection,
                                         double reference_spot);

}  // namespace zerodha_backend::market
