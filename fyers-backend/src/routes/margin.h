// fyers_backend::routes margin: POST /api/trading/margin, the margin a list of order legs would
// need at Fyers before any of them is placed.
//
// The legs (1 to 50, in the body's `orders`) are read, looked up in the catalog and validated as
// real orders are, each turned into its Fyers order body without a tag, and the whole list goes
// to Fyers' multi-order margin service in one read request: nothing is placed, journalled or
// locked, and the trading gate is not asked, so an estimate works while orders are held.
// Market protection is not applied: a MARKET leg is estimated as its body stands.
//
// Thread safety: callable from any task; takes no lock of its own.
#pragma once

#include "fyers-backend/src/state/state.h"

#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::routes {

inline constexpr std::size_t kMaxMarginLegs = 50;
inline constexpr std::string_view kMarginLegCount =
    "Fyers margin estimates require 1\u201350 orders";
inline constexpr std::string_view kInvalidMarginIntent = "Invalid margin intent";
inline constexpr std::string_view kMarginTotalMissing = "Fyers margin total missing";

// The reply of an estimate from Fyers' reply `reply`: {"available": data.margin_avail (any JSON
// value; null when absent), "data": [{"brokerage": null, "exposure": null, "span": null,
// "total": data.margin_total as a float}], "success": true}. Error: kMarginTotalMissing when
// `data.margin_total` is not a JSON number.
[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_margin_reply(
    const nlohmann::json& reply);

// The estimate of `body`'s legs. Errors: kMarginLegCount (before any leg is read), then the first
// leg's failure: kInvalidMarginIntent, the catalog's, the validator's (nothing sent); the REST
// client's text; kMarginTotalMissing.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_margin_estimate(std::shared_ptr<state::FyersState> state, nlohmann::json body);

}  // namespace fyers_backend::routes
