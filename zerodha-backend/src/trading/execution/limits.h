// zerodha_backend::trading::execution limits: the checks that decide whether, and in which form,
// an order leg is sent to Kite.
//
//   - `require_trading_ready`: the readiness gate in front of every order mutation;
//   - `refuse_while_outcome_unknown`: no new placement while a placement of this login has an
//     unknown outcome, until the user has reconciled the order book (the positions refresh
//     clears those entries);
//   - `reconcile_exit_quantity`: an exit leg must close the current net position and fit it
//     together with the exits already under way;
//   - `protect_and_slice_leg`: a protected MARKET leg becomes a LIMIT leg at a protective price,
//     then the leg is cut at the underlying's freeze limit;
//   - `is_margin_rejection_event`: whether an `order` event reports a margin rejection;
//   - `margin_attempt_quantity`: the reduced whole-lot quantity of a retry.
//
// Thread safety: any task may call them. The trading-state lock, the quote-cache lock and the
// placement ledger's lock are each held only for the reads described, never two at once and
// never across an await.
#pragma once

#include "broker-core/src/orders/batch_rules.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace zerodha_backend::trading::execution {

using error::ApiError;

inline constexpr std::size_t kMaxLegSlices = 400;

// The current session generation when a Kite login is held, the back end is not stopping, the
// trading feed is connected and the position book is synchronised for that login. Errors:
// Unauthorized (no login, or shutdown); Sync "Trading feed must be connected and positions
// synchronized for the current session before placing orders".
[[nodiscard]] std::expected<std::uint64_t, ApiError> require_trading_ready(
    const app::ZerodhaState& state);

// Sync "Order outcome unknown; reconcile orders before retrying" while the placement ledger
// holds a placement of unknown outcome recorded under `generation`; success otherwise.
[[nodiscard]] std::expected<void, ApiError> refuse_while_outcome_unknown(
    const app::ZerodhaState& state, std::uint64_t generation);

// Success at once for a leg that is not an exit. An exit leg must oppose the net position of
// its instrument (token, exchange, symbol, product) and its quantity must fit that position less
// the exits under way: open matching orders of the book (their unfilled, uncancelled part, the
// ledger's larger quantity when it has one), acknowledged ledger entries of `generation` not yet
// in the book, and unknown-outcome entries of `generation`; `excluded` is left out. Errors:
// Input "The position to exit no longer exists", "Exit side does not oppose the current net
// position", "Exit quantity exceeds current net quantity after pending exits"; Sync "Exit
// reservation quantity overflow", "Unknown exit quantity overflow", "Exit quantity cannot be
// reconciled". Changes nothing.
[[nodiscard]] std::expected<void, ApiError> reconcile_exit_quantity(
    const app::ZerodhaState& state, const ValidatedLeg& leg, std::uint64_t generation,
    std::optional<std::string_view> excluded = std::nullopt);

// The protective LIMIT price of a MARKET leg with protection `pct` > 0 at last price `ltp`:
// (pct x s / 100 + 1) x ltp rounded to the tick, at least one tick beyond ltp in the order's
// direction s, at least one tick, rounded to 8 decimals. Error: Input "Protective limit price is
// invalid" when the result is not a positive tick-aligned price.
[[nodiscard]] std::expected<double, ApiError> protective_limit_price(bool buy, double pct,
                                                                     double ltp, double tick);

// The leg's slices in sending order (1 to 400): market protection first (needs the market
// feed and a cached last price), then slicing at `freeze_limits[name]` rounded down to whole
// lots, full slices first and the remainder last, each slice's disclosed quantity 0 when freeze
// limits are given. Errors: Sync "Live market feed required for protective limit pricing";
// Input "LTP unavailable for market protection", "Protective limit price is invalid", "Freeze
// limit is missing for this underlying", "Freeze limit must permit at least one whole lot",
// "An order may contain at most 400 local slices".
[[nodiscard]] std::expected<std::vector<ValidatedLeg>, ApiError> protect_and_slice_leg(
    const app::ZerodhaState& state, ValidatedLeg leg);

// Kite's wording of a refusal for margin: "insufficient" together with "margin" or "funds", or
// "margin shortfall".
inline constexpr std::string_view kKiteInsufficientWith[] = {"margin", "funds"};
inline constexpr broker_core::orders::MarginMarkerRule kKiteMarginMarkers[] = {
    {.word = "insufficient", .with_any = kKiteInsufficientWith},
    {.word = "margin shortfall"},
};

// The shared test (broker-core's is_margin_rejection_report) with Kite's wording: an order
// object with status exactly "REJECTED", an integer filled_quantity of 0 and a text
// status_message that, lower-cased, holds "insufficient" with "margin" or "funds", or "margin
// shortfall".
[[nodiscard]] bool is_margin_rejection_event(const nlohmann::json& order);

// The shared quantity (broker-core's margin_attempt_quantity) of margin attempt 0..3: fractions
// 1, 3/4, 1/2, 1/4 of `requested`, rounded up to whole lots, exactly. `lot` > 0.
[[nodiscard]] std::int64_t margin_attempt_quantity(std::int64_t requested, std::uint32_t lot,
                                                   std::uint64_t attempt);

}  // namespace zerodha_backend::trading::execution
