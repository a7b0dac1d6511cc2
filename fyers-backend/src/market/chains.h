// fyers_backend::market chains: the option chains of the Fyers back end, their snapshots with
// the derived ATM values, and the read-only chain queries of the market routes.
//
// The chains are broker core's (broker-core/src/feed/chains.h) over the installed catalog's
// market index: the subscriptions, then one chain per pinned CE or PE contract of an uncovered
// (underlying, expiry), in catalog order; one row per strike key with both legs' ids and lots,
// and for a leg whose cached tick is priced above 0 its price, open interest, receive time and
// Greeks (context at the rate 0.06 from a fresh index quote); the straddles, the ATM strike and
// the synthetic future.
//
// The queries: the option expiries of an underlying not before today's Indian date; the
// option-chain overview {expiries, selection, spots, success, underlyings}; the descriptor of a
// subscription from its first CE or PE contract; the last cached price of every index; the next
// CE or PE contract of a query's underlying and expiry.
//
// Thread safety: callable from any task. Locks, in the back end's order: the catalog (its pointer
// copied), the subscriptions and the pins (each only to copy them), the quote cache (while rows
// are built); events are published after every lock is released.
#pragma once

#include "broker-core/src/market/quotes.h"
#include "foundation/src/runtime/clock.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::market {

// Whether a catalog record belongs to the pricing list of `selections`: an index (segment
// "IDX_I"), or a record whose underlying some object selection names as text with, for a record
// with an expiry, that expiry text, and for one without, no expiry text.
[[nodiscard]] bool fyers_instrument_in_selections(const Instrument& instrument,
                                                  std::span<const nlohmann::json> selections);

// The "option_chain_snapshot" envelope of one selection; the caller holds the quote-cache lock.
[[nodiscard]] nlohmann::json fyers_chain_snapshot(const nlohmann::json& selection,
                                                  const state::FyersCatalog& catalog,
                                                  const broker_core::market::QuoteCache& quotes,
                                                  const foundation::runtime::Clock& clock);

// One snapshot envelope per selection, subscribed chains first, then the pinned ones. Publishes
// nothing.
[[nodiscard]] std::vector<nlohmann::json> fyers_build_chain_snapshots(
    const state::FyersState& state);

// Publishes, per snapshot: atm_strike_update, synthetic_futures_update and atm_straddle_update
// with its "atm" chart record (each when its inputs exist), then the option_chain_snapshot.
void fyers_publish_chain_analytics(const state::FyersState& state);

// The expiries (ascending, once each) of the CE and PE contracts of `underlying` not before the
// Indian date of now.
[[nodiscard]] std::vector<std::string> fyers_option_expiries(const state::FyersState& state,
                                                             std::string_view underlying);

// The default chain: with no chain subscription yet and a NIFTY expiry not before the Indian
// date of now, the one subscription {"expiry": <the nearest>, "underlying": "NIFTY"}, without
// strike bounds; else the list stays as it is.
void fyers_subscribe_default_chain(state::FyersState& state);

// The descriptor {exchange, expiry, lot_size, lower_strike, master_name, tick_size, underlying,
// upper_strike} of the subscription's first CE or PE contract; null without one.
[[nodiscard]] nlohmann::json fyers_describe_chain_selection(const state::FyersState& state,
                                                            const nlohmann::json& subscription);

// Underlying -> cached last price of every index with a cached tick, whatever its age; of two
// indices of one underlying the later in catalog order wins. The caller holds the quote-cache
// lock.
[[nodiscard]] nlohmann::json fyers_index_spots(const state::FyersCatalog& catalog,
                                               const broker_core::market::QuoteCache& quotes);

// The reply of GET /api/market/option-chain: {expiries, selection, spots, success: true,
// underlyings}.
[[nodiscard]] nlohmann::json fyers_option_chain_overview(const state::FyersState& state);

// The position of the next CE or PE contract at or after `from` whose underlying and expiry equal
// the query's `underlying` and `expiry` (an absent one the empty text; a contract without an
// expiry never matches); none past the last.
[[nodiscard]] std::optional<std::size_t> fyers_next_chain_contract(
    std::span<const Instrument> catalog, std::size_t from,
    const std::map<std::string, std::string>& query);

}  // namespace fyers_backend::market
