// fyers_backend::market chain_fetch: one chain subscription's option chain asked of Fyers
// ("/options-chain-v3", a data request) and turned into quotes for the contracts the market
// socket has not priced yet, then the chain analytics published.
//
// The request names the underlying's first index record's symbol, 20 strikes and the Greeks.
// The first one asks for the nearest expiry ("timestamp" ""); its expiryData lists the expiries
// with their codes, and when the subscription's expiry is not the first listed a second request
// asks for it by its code. Each row of the chain (and the volatility index row) whose symbol is
// a catalog record's and whose "ltp" is a positive price becomes a quote through
// `fyers_seed_quote`: a contract with a cached tick keeps it, only its open interest follows.
// Open interest and volume are read as numbers or decimal texts, an unusable value as 0, clamped
// to 0..4,294,967,295. Bad rows are skipped; every failure comes before any quote is stored.
//
// Thread safety: any task. The catalog's pointer is copied under its lock, never held across a
// request; each quote goes in under the quote cache's lock; two fetches may overlap.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::market {

inline constexpr std::string_view kMissingUnderlyingText = "Missing underlying";
inline constexpr std::string_view kIndexAbsentText = "Fyers underlying index absent from catalog";
inline constexpr std::string_view kMissingExpiryText = "Missing chain expiry";
inline constexpr std::string_view kExpiryUnavailableText =
    "Fyers option-chain expiry not available";
inline constexpr std::string_view kChainMissingText = "Fyers option chain missing";

// Fetches the chain of `subscription` ({"underlying", "expiry", ...}) and seeds its quotes; the
// failure's text otherwise (the REST client's own unchanged).
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> fyers_fetch_option_chain(
    std::shared_ptr<state::FyersState> state, nlohmann::json subscription);

}  // namespace fyers_backend::market
