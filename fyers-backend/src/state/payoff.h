// fyers_backend::state payoff: the payoff of the reconciled positions of one underlying and one
// expiry, on broker core's payoff model.
//
// The positions become the model's legs (options and futures of the underlying and expiry,
// closed ones included), with the index's last price as the spot, the synthetic forward of the
// fresh option quotes of that expiry as the model underlying and each leg's cached last price.
// The reply is broker core's payoff response.
//
// Thread safety: takes the `trading`, catalog and quote-cache locks in that order, releases
// them before the model runs; changes nothing.
#pragma once

#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::state {

inline constexpr std::string_view kFyersPayoffNotSynced =
    "Refresh Fyers positions before calculating payoff";
inline constexpr std::string_view kFyersPayoffMetadataMissing =
    "Payoff position metadata missing; refresh Fyers catalog";
inline constexpr std::string_view kFyersPayoffBadQuantity = "Invalid Fyers payoff quantity";

// The payoff of `underlying` (the empty text when the request names none) at `expiry`, or, without
// one, at the earliest expiry among the positions of that underlying. Errors, the first that
// applies: kFyersPayoffNotSynced; in row order, kFyersPayoffMetadataMissing for an open row whose
// instrument the catalog lacks, kFyersPayoffBadQuantity for a row of the underlying and expiry
// whose net_qty is no JSON integer; the model's text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> fyers_build_payoff(
    const FyersState& state, std::string_view underlying, std::optional<std::string> expiry);

}  // namespace fyers_backend::state
