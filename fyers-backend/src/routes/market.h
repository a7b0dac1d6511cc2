// fyers_backend::routes market: the option-chain screen's routes while Fyers is the active broker:
// market readiness, the symbol-master catalog, the chain subscriptions and chart pins that decide
// what the market socket streams, the option chain, and quotes. The replies and request rules
// the Dhan back end answers alike are broker core's (broker-core/src/routes/market_routes.h).
//
// - GET /api/market/status and /health: {data_active and ws_connected (the market socket is
//   live), has_subscriptions, instrument_count, logged_in: true, ready (a catalog of at least
//   one record, marked ready), success, user_id (the configured client id)}.
// - GET /api/market/master/status {exists, instrument_count, success}; /progress the catalog
//   load's progress record as stored; /underlyings the six; /expiries?underlying the live
//   option expiries; /strikes?underlying&expiry the least and greatest strike (null for none).
// - POST /api/market/master/generate: the catalog load, awaited (the frame runs it detached, so
//   it finishes when the client goes away).
// - GET /api/market/subscriptions; POST {subscriptions}: the list replaced as sent (at most
//   twelve, each expiry live), then the chains' analytics published; {"success": true}.
// - POST /api/market/pins {account_id, owner, tokens}: the owner's pins replaced; {count: the
//   instruments streamed after it, success}.
// - GET /api/market/option-chain: the overview. POST .../select {underlying, expiry?}: the list
//   becomes that one chain (the nearest live expiry without one), then the chain is fetched from
//   Fyers; a failed fetch is reported as the back end's error, and the overview answered anyway.
// - GET /api/market/option-chain/contracts?underlying&expiry: the CE and PE contracts as rows by
//   strike key {strike, ce_id, ce_lot, pe_id, pe_lot}.
// - GET /api/market/quotes?tokens: 1-1,000 catalog tokens, asked of Fyers' /quotes 50 symbols a
//   request in the order given; {data: symbol -> Fyers' quote with instrument_token and
//   last_price, success}. A symbol Fyers leaves out (or answers with a quote that is neither an
//   object nor null) is absent; one it answers without "ok" fails the whole request.
//
// Every change of the streamed set runs in one hold of `feed_change_mu` (the swap, the 5,000
// check, the restore when it fails), so a change answered as done is never undone by another
// request's rollback; one that stands raises `feed_generation`. A refused request changes
// nothing and sends nothing.
//
// Thread safety: any number of requests at once; the state's locks as state.h orders them.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "broker-core/src/routes/local_api.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

inline constexpr std::string_view kQuotesPath = "/quotes";
inline constexpr std::size_t kQuoteGroup = 50;
inline constexpr std::string_view kQuoteCountText = "Quotes require 1–1000 instruments";
inline constexpr std::string_view kQuotesMissingText = "Fyers quotes missing";
inline constexpr std::string_view kQuoteUnavailableText =
    "Fyers quote unavailable for a requested symbol";

using MarketOutcome = std::expected<nlohmann::json, std::string>;

[[nodiscard]] nlohmann::json fyers_market_status(const state::FyersState& state);
[[nodiscard]] nlohmann::json fyers_master_status(const state::FyersState& state);
[[nodiscard]] nlohmann::json fyers_master_progress(const state::FyersState& state);
[[nodiscard]] nlohmann::json fyers_master_expiries(const state::FyersState& state,
                                                   const broker_core::routes::QueryMap& query);
[[nodiscard]] nlohmann::json fyers_master_strikes(const state::FyersState& state,
                                                  const broker_core::routes::QueryMap& query);
[[nodiscard]] nlohmann::json fyers_subscriptions(const state::FyersState& state);
[[nodiscard]] MarketOutcome fyers_replace_subscriptions(state::FyersState& state,
                                                        const nlohmann::json& body);
[[nodiscard]] MarketOutcome fyers_pins(state::FyersState& state, const nlohmann::json& body);
[[nodiscard]] foundation::runtime::Task<MarketOutcome> fyers_option_chain_select(
    std::shared_ptr<state::FyersState> state, nlohmann::json body);
[[nodiscard]] nlohmann::json fyers_option_chain_contracts(
    const state::FyersState& state, const broker_core::routes::QueryMap& query);
[[nodiscard]] foundation::runtime::Task<MarketOutcome> fyers_quotes(
    std::shared_ptr<state::FyersState> state, broker_core::routes::QueryMap query);

}  // namespace fyers_backend::routes
