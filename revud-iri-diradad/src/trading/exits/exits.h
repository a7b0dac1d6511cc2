// revud_iri_diradad::trading::exits: the square-off of Kotak positions and the arithmetic that
// ties a batch's exit legs to the working orders and to the exits placed before.
//
// `kotak_exit_positions` places one market order per item on the side opposite its
// `net_quantity` (the whole quantity, DAY, no slicing, no market protection, no margin retry),
// one item after another, each a queued order mutation of its own. The trading symbol is the
// registry's for the item's (segment, token); an item the loaded registry does not know fails
// with "kotak api error: instrument not found in registry: <segment>/<token>" and nothing is sent
// for it. Every failure stays inside the reply; the other items go on. The client's
// `net_quantity` is trusted as given and the exit registry is neither read nor written.
//
// The exit registry (`lib::KotakExitRegistry`, behind the trading state's asynchronous mutex)
// records the exit orders the place-orders route placed: each with its exit-leg key (segment,
// token, product, side "S"/"B"), the order number when Kotak gave one, and the quantity. A
// placement stays until a prune finds its order number in the order book; one without a number
// is never pruned. Order numbers are never taken out of the number set. The functions that take
// the registry run under its mutex, which their caller holds.
//
// Thread safety: the pure functions work on the values given; the registry functions need the
// registry's mutex held by the caller.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::trading::exits {

using lib::KotakExitLegKey;
using lib::KotakExitPlacement;
using lib::KotakExitRegistry;

// The key of a batch leg: its segment text, its token text unchanged, its product text, and "S"
// when it sells, "B" when it buys.
[[nodiscard]] KotakExitLegKey kotak_exit_leg_key(const routes::PlaceOrderRouteRequest& leg);

// Whether a broker order object has `exSeg`, `prod` and `trnsTp` texts equal to the key's
// segment, product and side, and a `tok` that is the key's token text or a non-negative JSON
// integer written so. Any member missing or of another type: no match. Exact comparisons.
[[nodiscard]] bool kotak_order_matches_exit_key(const KotakExitLegKey& key,
                                                const nlohmann::json& order);

// The member `name` as an unsigned 64-bit integer: a non-negative JSON integer, or a text of
// decimal digits with an optional leading "+" (no other character, no overflow). Else none.
[[nodiscard]] std::optional<std::uint64_t> kotak_order_u64_field(const nlohmann::json& order,
                                                                 std::string_view name);

// `start` plus the unfilled quantity of every open order of `orders` matching `key` (qty -
// fldQty, at least 0; qty alone; else unFldSz), saturating. A matching open order with neither
// `qty` nor `unFldSz` readable makes the result the largest unsigned value.
[[nodiscard]] std::uint64_t kotak_working_exit_quantity(std::span<const nlohmann::json> orders,
                                                        const KotakExitLegKey& key,
                                                        std::uint64_t start);

// Drops every placement whose order number is the `nOrdNo` text of an order in `orders`;
// placements without a number, and those whose order is not listed, stay in their order.
void kotak_prune_exit_registry(std::vector<KotakExitPlacement>& placements,
                               std::span<const nlohmann::json> orders);

// The saturating sum of the quantities placed on `key` (all four texts equal).
[[nodiscard]] std::uint64_t kotak_registered_exit_quantity(
    const std::vector<KotakExitPlacement>& placements, const KotakExitLegKey& key);

// Records the exit placements of a batch reply: each object of `data.results` that succeeded
// or whose `state` is "unknown", whose `source_index` is a non-negative integer naming an exit
// leg (`exit_keys[i]` set) and whose `quantity` is a non-negative integer. A text `order_id` joins
// the number set. A reply without `data.results` records nothing.
void kotak_record_exit_placements(KotakExitRegistry& registry, const nlohmann::json& reply,
                                  std::span<const std::optional<KotakExitLegKey>> exit_keys);

// The square-off (see the top): HTTP 200's value, {"success": false, "error": "positions cannot
// be empty"} for no items, else {"success": true, "data": {"total", "succeeded", "failed",
// "results"}} with one entry per item in item order: {"success", "instrument_token", "data"}
// or {"success", "instrument_token", "error"}. An item with `net_quantity` 0 fails with
// "net_quantity cannot be zero". Never fails as a whole.
[[nodiscard]] foundation::runtime::Task<nlohmann::json> kotak_exit_positions(
    lib::SharedKotakAppState state, routes::ExitPositionRequest request);

}  // namespace revud_iri_diradad::trading::exits
