// revud_iri_diradad::trading::exits: the square-off of Kotak positions and the arithmetic that
// ties every exit (a batch's exit legs, a square-off's items) to the live position, the working
// orders and the exits placed before.
//
// `kotak_exit_positions` holds the exit registry's lock for its whole run, like a place-orders
// batch, so two square-offs, or a square-off and a batch, never exit the same position twice.
// Under the lock it reads the live view once (kotak_read_exit_view: the order book and Kotak's
// position book) and then, one item after another, clamps the item to the room its position
// still has (kotak_exit_room) and places one market order on the side that closes it (DAY, no
// slicing, no market protection, no margin retry), each a queued order mutation of its own,
// recorded in the registry before the next item is looked at. The trading symbol is the
// registry's for the item's (segment, token); an item the loaded registry does not know fails
// with "kotak api error: instrument not found in registry: <segment>/<token>" and nothing is sent
// for it. Every failure stays inside the reply; the other items go on.
//
// The exit registry (`lib::KotakExitRegistry`, behind the trading state's asynchronous mutex)
// records the exit orders placed: each with its exit-leg key (segment, token, product, side
// "S"/"B"), the order number when Kotak gave one, and the quantity; an order whose outcome is
// unknown is recorded too, without a number. A placement stays until a book read settles it
// (kotak_settle_exit_registry) or, for one without a number, a positions refresh clears it
// (kotak_clear_unknown_exits). Order numbers are never taken out of the number set. The
// functions that take the registry run under its mutex, which their caller holds.
//
// Thread safety: the pure functions work on the values given; the registry functions need the
// registry's mutex held by the caller.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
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

// Settles the registry against one read of the order book: prunes it (above); then each order
// of the book, in book order, with a text `nOrdNo` that no earlier read listed and no recorded
// exit carries, matching the key of a placement without a number (working or final alike),
// settles the oldest such placement: the order is taken to be that exit, its number joins the
// number set and the placement is dropped. Finally every number the book lists is remembered
// as listed.
void kotak_settle_exit_registry(KotakExitRegistry& registry,
                                std::span<const nlohmann::json> orders);

// Drops every placement without an order number recorded at or before `sequence` (a value of
// the registry's `recorded` count).
void kotak_clear_unknown_exits(KotakExitRegistry& registry, std::uint64_t sequence);

// Records one exit placement: the next sequence number, and `order_id` (when there is one) in
// the number set.
void kotak_record_exit_placement(KotakExitRegistry& registry, KotakExitLegKey key,
                                 std::optional<std::string> order_id, std::uint64_t quantity);

// The saturating sum of the quantities placed on `key` (all four texts equal).
[[nodiscard]] std::uint64_t kotak_registered_exit_quantity(
    const std::vector<KotakExitPlacement>& placements, const KotakExitLegKey& key);

// Records the exit placements of a batch reply: each object of `data.results` that succeeded
// or whose `state` is "unknown", whose `source_index` is a non-negative integer naming an exit
// leg (`exit_keys[i]` set) and whose `quantity` is a non-negative integer. A text `order_id` joins
// the number set. A reply without `data.results` records nothing.
void kotak_record_exit_placements(KotakExitRegistry& registry, const nlohmann::json& reply,
                                  std::span<const std::optional<KotakExitLegKey>> exit_keys);

// What every exit is checked against, read once under the registry's lock.
struct KotakExitView {
  std::vector<nlohmann::json> orders;                  // the order book's list
  std::vector<market::routes::PositionRow> positions;  // Kotak's position book now
};

inline constexpr std::string_view kExitPositionMismatch =
    "Exit side or quantity differs from the current position";
inline constexpr std::string_view kExitExceedsPosition =
    "Exit quantity exceeds the current position after pending orders";

// Reads the order book, then the position book, and settles `registry` against the book
// (kotak_settle_exit_registry); the caller holds the registry's lock. Errors: those of the two
// reads unchanged; Kotak "Could not reconcile the Kotak order book before exiting" for a book
// without an order list (the registry is then left as it was). `book_read`, when given, is the
// book's order list as a cancel-first sweep left it, used in place of reading the book here.
[[nodiscard]] foundation::runtime::Task<std::expected<KotakExitView, KotakError>>
kotak_read_exit_view(lib::SharedKotakAppState state, KotakExitRegistry& registry,
                     std::optional<std::vector<nlohmann::json>> book_read = std::nullopt);

// The quantity that may still be exited on `key`: the magnitude of the first position row of the
// key's segment, token (written in decimal) and product, less the working exits of the book
// (kotak_working_exit_quantity) and the exits recorded on the key, at least 0. Error Kotak
// kExitPositionMismatch when there is no such row, the row is flat, or the key's side would
// grow it.
[[nodiscard]] std::expected<std::uint64_t, KotakError> kotak_exit_room(
    const KotakExitView& view, const KotakExitRegistry& registry, const KotakExitLegKey& key);

// The square-off (see the top): HTTP 200's value, {"success": false, "error": "positions cannot
// be empty"} for no items, {"success": false, "error": <display text>} when the live view cannot
// be read (nothing is sent), else {"success": true, "data": {"total", "succeeded", "failed",
// "results"}} with one entry per item in item order: {"success": true, "instrument_token",
// "quantity" (what was placed), "data"} or {"success": false, "instrument_token", "error"}; the
// counts are broker core's outcome of the entries (batch::kotak_batch_outcome), so an item
// answered without an order number has "state": "unknown" and counts as failed. Item
// refusals: "net_quantity cannot be zero"; the registry's instrument error; "kotak api error: " +
// kExitPositionMismatch (no position, a flat one, or one on the other side than `net_quantity`
// says); "kotak api error: " + kExitExceedsPosition (working and recorded exits already cover
// it). An item asking for more than the room is placed for the room. Never fails as a whole.
[[nodiscard]] foundation::runtime::Task<nlohmann::json> kotak_exit_positions(
    lib::SharedKotakAppState state, routes::ExitPositionRequest request);

}  // namespace revud_iri_diradad::trading::exits
