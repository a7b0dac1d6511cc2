// dhan_backend::routes market: the routes that decide what the market feed streams, and the
// prices read without waiting for it.
//
// Every change of the feed's instrument set runs under `feed_change_mutex` (never across an
// await): the swap of the list or of the owner's pins, `dhan_collect_feed_tokens` (the 5,000
// limit) and, when that fails, the old value put back; on success the feed is told to
// resubscribe. Refusals change nothing and send nothing to Dhan.
//
// - GET /api/market/subscriptions: {"subscriptions": a copy of the list, "success": true}.
// - POST /api/market/subscriptions {subscriptions}: replaces the list with the elements as sent
//   (at most twelve; each `underlying` a text and `expiry` one of its live option expiries), then
//   publishes the chains' analytics; {"success": true}.
// - GET /api/market/option-chain: the option-chain view.
// - POST /api/market/option-chain/select {underlying, expiry?}: the list becomes the one chain
//   {underlying upper-cased, expiry or the nearest}; then the chain's prices from Dhan's REST
//   option chain (one request per 3 s, waited for) are published as ticks, the index's last price
//   first, and the analytics after them. A failure of that seed is reported as the back end's
//   error (a notification on the market stream), never as the route's; the reply is the
//   option-chain view either way.
// - POST /api/market/pins {account_id, owner, tokens}: the owner's pinned tokens replaced (an
//   empty list keeps the owner with none); {"count": instruments the feed streams, "success":
//   true}.
// - GET /api/market/quotes?tokens: one Dhan REST quote (one request per second, waited for) of
//   1-1,000 catalog instruments, the body one array of security ids per segment in request order;
//   {"data": {"<exchange>:<symbol>": Dhan's entry with `instrument_token` added}, "success":
//   true}. An entry Dhan leaves out, or answers with neither an object nor null, becomes
//   {"instrument_token"} alone.
//
// Thread safety: any number of requests at once; locks as state.h orders them.
#pragma once

#include "dhan-backend/src/routes/frame.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace dhan_backend::routes {

inline constexpr std::string_view kOptionChainPath = "/optionchain";
inline constexpr std::string_view kQuotePath = "/marketfeed/quote";

[[nodiscard]] nlohmann::json dhan_subscriptions(const lib::DhanState& state);
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_replace_subscriptions(
    const DhanRouteContext& context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_option_chain_select(DhanRouteContext context);
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_pins(const DhanRouteContext& context);
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>> dhan_quotes(
    DhanRouteContext context);

}  // namespace dhan_backend::routes
