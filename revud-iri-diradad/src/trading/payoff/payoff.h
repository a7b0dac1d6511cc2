// revud_iri_diradad::trading::payoff: GET /api/trading/payoff, the payoff of the user's Kotak
// positions on one underlying and one expiry.
//
// Every request fetches the position book afresh from Kotak (GET /quick/user/positions, the
// trading headers, Kotak's reply rules), resolves each position in a snapshot of the instrument
// registry, picks the expiry (the query's, normalised as an nse_fo expiry; else the earliest
// among the positions on the underlying, an expiry that does not parse counting as the earliest),
// reads the index spot and the fresh option quotes of that expiry from the market state, derives
// a synthetic forward and answers broker core's payoff model with its one response writer.
// Nothing is cached and no position context is read or changed.
//
// Query (`PayoffQuery`): `underlying` required, `expiry` optional, `steps` optional (decimal
// digits with an optional "+", 1000 when absent). Keys outside these are skipped; a repeated
// key, a missing `underlying` or a `steps` that does not read is refused with the plain-text 400
// "Failed to deserialize query string: " + the reader's message.
//
// Thread safety: any number of requests may run at once; no lock is held across the Kotak
// request or the computation.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/router.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace revud_iri_diradad::trading::payoff {

inline constexpr std::size_t kDefaultPayoffSteps = 1000;
inline constexpr std::string_view kPositionsPath = "/quick/user/positions";

struct PayoffQuery {
  std::string underlying;
  std::optional<std::string> expiry;
  std::optional<std::uint64_t> steps;
};

// The query read from a query string (without "?"; none reads as empty), or the refusal's
// message ("missing field `underlying`", "duplicate field `steps`", "invalid digit found in
// string").
[[nodiscard]] std::expected<PayoffQuery, std::string> kotak_payoff_query_from_map(
    std::optional<std::string_view> query);

// The payoff reply for `query`: 200 with the payoff response, or kotak_error_response of:
// Payoff "Market registry not loaded" (no request to Kotak); the positions request's own errors;
// Kotak "Unexpected Kotak positions response" (no list in the reply); Kotak "Kotak positions
// contained unresolved instruments" (an entry that does not read); Payoff "Position metadata
// missing; refresh master" (an open position the registry lacks; a closed one is skipped);
// Payoff with the model's refusal.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> fetch_positions_with_payoff(
    lib::SharedKotakAppState state, PayoffQuery query);

// The route: the query read as above, then fetch_positions_with_payoff.
[[nodiscard]] foundation::net::Handler kotak_payoff_route(lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::trading::payoff
