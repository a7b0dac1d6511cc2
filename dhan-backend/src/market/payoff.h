// dhan_backend::market payoff: the payoff graph of the synchronised Dhan positions of one
// underlying and one expiry, on broker core's payoff model.
//
// The committed position rows become the model's legs (options and futures of the underlying and
// the chosen expiry, closed ones included for their booked P&L), with the underlying's index
// quote as the spot, the synthetic forward of the fresh option quotes of that expiry as the model
// underlying, and each leg's cached last price. Entry price and booked P&L come from the rows'
// cumulative figures when they add up, else from the rows' own entry price and realised MTM.
//
// The catalog lookups go through the installed catalog's market index (the first record of a
// token, the index records, the option legs of one underlying and expiry), so a request costs
// work in proportion to the positions and the chain, not to the catalog; each lookup yields the
// record a scan in catalog order finds first.
//
// Thread safety: takes the trading lock, the catalog lock and the market lock in that order and
// holds them only while the request is assembled; the model runs with none held. Changes nothing.
#pragma once

#include "broker-core/src/payoff/payoff.h"
#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace dhan_backend::market {

inline constexpr std::string_view kPayoffNotSyncedText =
    "Refresh Dhan positions before calculating payoff";
inline constexpr std::string_view kPayoffMetadataMissingText =
    "Payoff position metadata missing; refresh Dhan catalog";
inline constexpr std::string_view kPayoffQuantityText = "Invalid Dhan payoff quantity";

// Grid intervals of every Dhan payoff curve.
inline constexpr std::size_t kDhanPayoffIntervals = 1000;

// In catalog order, (strike, last price, kind) of every CE or PE record of `underlying` and
// `expiry` (an absent expiry matches records without one) that has a strike, a cached tick and a
// fresh quote. The caller holds the market lock and keeps `installed` alive.
[[nodiscard]] std::vector<broker_core::payoff::ForwardQuote> fresh_option_quotes(
    const lib::DhanInstalledCatalog& installed, const broker_core::market::QuoteCache& quotes,
    std::string_view underlying, const std::optional<std::string>& expiry);

// The model's result as the reply: broker core's payoff response with its members in ascending
// byte order, non-finite numbers and absent values as null. The two curves are held as their
// written text (foundation's embedded records): a reader in memory takes them back with
// `embedded_record`; the writer sends them as they stand.
[[nodiscard]] nlohmann::json payoff_response_json(const broker_core::payoff::PayoffResult& result);

// The payoff reply of `underlying` ("" when the request names none) at `expiry`, or, without one,
// at the earliest catalog expiry among the positions of that underlying. Errors, the first that
// applies: kPayoffNotSyncedText; in row order, kPayoffMetadataMissingText for a row with a
// non-zero quantity whose instrument the catalog lacks, kPayoffQuantityText for a row of the
// underlying and expiry whose net_qty is not a 64-bit JSON integer; the model's text.
[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_compute_payoff(
    const lib::DhanState& state, std::string_view underlying, std::optional<std::string> expiry);

}  // namespace dhan_backend::market
