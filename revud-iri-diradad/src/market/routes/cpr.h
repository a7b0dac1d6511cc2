// revud_iri_diradad::market::routes cpr: the central pivot range of an index for the current
// Indian trading day, with three resistance and three support levels.
//
// GET /api/market/cpr/:index fetches Kotak's daily ("D") candles of the index's feed pair
// ("nse_cm|Nifty Bank") from the Indian today minus 14 days to minus 1 day, on every request,
// and takes the previous session's candle: among the candles whose Indian date is before today,
// the one with the greatest time (the later in the list on a tie). Replies:
//   200 {"cpr": {"bc", "pp", "r1", "r2", "r3", "s1", "s2", "s3", "tc"}, "success": true};
//   200 {"cpr": null, "message": "No prior session candle available", "success": true};
//   400 {"error": "Unsupported CPR index", "success": false} for a text that names no index;
//   the fetch's error reply.
// A level that is not finite is null.
//
// Thread safety: the functions are pure; the handler may run in any number of tasks at once.
#pragma once

#include "broker-core/src/market/cpr.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>

namespace revud_iri_diradad::market::routes {

using KotakCprLevels = broker_core::market::CprLevels;

// The levels of a session's high, low and close: broker core's cpr_levels.
[[nodiscard]] KotakCprLevels kotak_cpr_levels(double high, double low, double close);
// The nine levels as a JSON object; non-finite values are null.
[[nodiscard]] nlohmann::json kotak_cpr_levels_json(const KotakCprLevels& levels);

// The previous session's candle of `candles` as of the Indian date `today` (see above); a
// candle whose time gives no calendar date is skipped.
[[nodiscard]] std::optional<feed::protocol::KotakCandle> kotak_previous_session_candle(
    std::span<const feed::protocol::KotakCandle> candles, foundation::time::Date today);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_cpr_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
