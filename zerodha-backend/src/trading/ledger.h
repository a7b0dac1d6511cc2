// zerodha_backend::trading ledger: the record of the orders this back end placed in the current
// login session (`PlacementLedger` in the shared state, records.h).
//
// It lets exit orders be checked against exits already under way before Kite's order book shows
// them, and keeps placements of unknown outcome counted until the user has reconciled them. The
// order batch and the margin-rejection retry record into it; order updates keep an acknowledged
// entry's quantity current.
//
// Thread safety: both operations take the Kite session lock and, inside it, the ledger's plain
// lock, for short sections that never wait.
#pragma once

#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include <cstdint>
#include <expected>
#include <string>

namespace zerodha_backend::auth {
class KiteSessionStore;
}

namespace zerodha_backend::trading {

// Records an order Kite acknowledged: first drops every acknowledged entry of another
// generation (an earlier login), then stores (order id -> generation, leg), replacing an entry
// of the same id. Error: Unauthorized when `generation` is not the session's current one or no
// token is held (nothing changes).
[[nodiscard]] std::expected<void, error::ApiError> record_acknowledged_placement(
    const auth::KiteSessionStore& session, app::Locked<PlacementLedger>& ledger,
    std::uint64_t generation, const std::string& order_id, const ValidatedLeg& leg);

// Appends (generation, leg) to the placements of unknown outcome. Error: as above.
[[nodiscard]] std::expected<void, error::ApiError> record_unknown_placement(
    const auth::KiteSessionStore& session, app::Locked<PlacementLedger>& ledger,
    std::uint64_t generation, const ValidatedLeg& leg);

}  // namespace zerodha_backend::trading
