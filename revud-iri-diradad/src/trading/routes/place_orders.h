// revud_iri_diradad::trading::routes place orders: POST /api/trading/orders and POST
// /api/trading/positions/exit of the Kotak back end.
//
// POST /orders reads `PlaceOrdersBody` (requests.h; its refusals come before the handler), answers
// an empty `orders` with 200 {"error": "orders cannot be empty", "success": false} and nothing
// logged, logs INFO "[PLACE ORDER] Received <n> order(s): <summary>" (the compact JSON array of
// {"id", "mpp", "product", "qty", "side", "type"} per leg, built only when the line is written),
// then runs in a task of its own, under the exit registry's lock:
//   - with `cancel_all_orders_first`, the cancel-first sweep (batch/cancel_first.h): every
//     working order cancelled and confirmed final, or nothing placed and 200 {"error":
//     batch::kCancelAllIncomplete, "success": false};
//   - the exit checks, when a leg has `exit_position` (kotak_check_exit_legs), against the
//     orders still working after the sweep;
//   - the batch (batch/execute.h) with the whole body;
//   - the recording of the exit placements of its reply (exits.h);
// and releases the lock. The handler only awaits that task: a client that goes away drops the
// await, never the batch, its recording or the release, so an exit placed at Kotak is always
// recorded before the next batch checks against it. Batches therefore run one at a time, and so
// does every other holder of that lock. The batch's value is answered 200 whatever its `success`
// says; an error by kotak_error_response. `client_id` is read and ignored: the account is the
// session's.
//
// POST /positions/exit reads `ExitPositionRequest` and answers 200 with kotak_exit_positions'
// value (exits.h), run likewise in a task of its own so that every item is placed or failed, and
// recorded, even when the client goes away; it holds the same exit registry lock as a batch.
//
// Log target: revud_iri_diradad::trading::routes.
//
// Thread safety: the handlers may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace revud_iri_diradad::trading::routes {

// The log line's leg summaries as one compact JSON array, in leg order: `id` the token, `side`
// "S"/"B", `qty`, `type` and `product` texts, `mpp` the market protection or null when it is
// absent or not finite.
[[nodiscard]] std::string kotak_place_orders_summary(
    const std::vector<PlaceOrderRouteRequest>& legs);

// The exit legs of `legs` checked against the live view (exits::kotak_read_exit_view: the order
// book and the positions, the recorded exits settled against the book) with the room of each
// key (exits::kotak_exit_room); the caller holds the exit registry's lock. Errors: those of the
// view's read unchanged; Kotak "Exit side or quantity differs from the current position" (no
// position row for the leg's segment, token and product, a zero position, the side that would
// grow it, a quantity below 1); Kotak "Exit quantity exceeds the current position after pending
// orders" when the legs of one key ask for more than its room.
// `book_read`, when given, is the order book as read after a cancel-first sweep (its order
// objects), used in place of reading it here.
[[nodiscard]] foundation::runtime::Task<std::expected<void, KotakError>> kotak_check_exit_legs(
    lib::SharedKotakAppState state, const std::vector<PlaceOrderRouteRequest>& legs,
    lib::KotakExitRegistry& registry,
    std::optional<std::vector<nlohmann::json>> book_read = std::nullopt);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_place_orders_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_exit_positions_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::trading::routes
