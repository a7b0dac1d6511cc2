// zerodha_backend::trading::execution batch: placing a batch of order legs at Kite.
//
// `run_order_batch` is the operation behind POST /api/trading/orders: account and readiness
// checks, the trading operations lock (`ZerodhaState::order_lock`, held until the outcome is
// built), optional cancellation of every open order confirmed on the trading channel
// (broker-core's cancel-first sweep), per-leg
// validation against the master, exit reconciliation, market protection and freeze-limit
// slicing, then placement slice by slice: all BUY slices before all SELL slices, 150 ms apart
// when both exist, each retried at once at 3/4, 1/2 and 1/4 of its quantity in whole lots while
// Kite refuses it with "MarginException". It answers one `SliceRecord` per slice (or failed
// leg) summed up in a `BatchOutcome`. An acknowledgement is not a fill.
//
// After the last slice a background watch (`spawn_margin_retry_watch`) follows the acknowledged
// slices on the trading channel for 5 s and places again, at the next reduced fraction, any that
// Kite then rejects for margin, reporting each retry as `execution_status` and `notification`.
//
// The batch is never sent twice by accident: a placement whose outcome is unknown is recorded
// in the placement ledger and no further placement of that login is sent until the order book
// has been reconciled (`refuse_while_outcome_unknown`, limits.h).
//
// `place_order_batch` is the route's handler: it runs the operation as a task of the back end
// (the state's executor), not of the HTTP exchange, so a batch that has started placing runs to
// its end, records every acknowledgement and publishes its events even when the client goes
// away or the request times out.
//
// Logging: target zerodha_backend::trading::execution::batch, operations "order_batch" and
// "margin_retry"; each Kite order call logs itself (kite/client.h).
//
// Thread safety: any number of calls may run; they serialise on the trading operations lock.
// The plain locks (trading state, ledger, session, quote cache) are held only for in-memory work.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/execution/batch_limits.h"
#include "zerodha-backend/src/trading/execution/outcome.h"
#include "zerodha-backend/src/trading/records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::trading::execution {

using error::ApiError;

inline constexpr std::string_view kBatchTarget = "zerodha_backend::trading::execution::batch";
inline constexpr std::chrono::seconds kMarginWatchLimit{5};
inline constexpr std::uint64_t kMarginAttempts = 4;

// An acknowledged slice the margin watch follows.
struct MarginWatchEntry {
  ValidatedLeg slice;  // as sent, with the quantity of its last attempt
  std::string order_id;
  std::uint64_t source_index = 0;
  std::uint64_t slice_index = 0;
  std::int64_t requested_quantity = 0;  // before any reduction
  std::uint64_t next_attempt = 0;       // one more than the attempt that placed it
};

// The record of one slice and, when Kite acknowledged it, what the watch follows.
struct SliceOutcome {
  SliceRecord record;
  std::optional<MarginWatchEntry> follow_up;
};

// Places one slice from attempt `first_attempt` on (0 for the batch): each attempt clones the
// slice at margin_attempt_quantity (its disclosed quantity lowered to at most that), passes the
// readiness gate (another generation than `generation` is Unauthorized), the unknown-outcome
// refusal, the exit check and the variety check, and is sent once as a counted placement with
// the same checks just before sending. Acknowledged: recorded in the ledger, an accepted record
// and a watch entry. UnknownOutcome: recorded as unknown in the ledger, an "unknown" record.
// Broker "MarginException": WARN "Confirmed margin rejection; retrying a reduced lot quantity"
// and the next attempt at once, until attempt 3. Any other error ends the slice. With no attempt
// left the record carries Input "Margin retries exhausted".
[[nodiscard]] foundation::runtime::Task<SliceOutcome> place_slice_with_margin_retry(
    app::ZerodhaState state, std::uint64_t generation, ValidatedLeg slice,
    std::uint64_t source_index, std::uint64_t slice_index, std::int64_t requested,
    std::uint64_t first_attempt);

// Starts the margin-rejection watch for `entries` on the state's executor (`order_events`
// subscribed to the trading channel before the batch placed anything) and returns at once;
// nothing when `entries` is empty. The watch ends after 5 s, when every entry is settled, on
// shutdown, on a change of login, when readiness is lost or when its receiver lags or closes;
// each retry takes the trading operations lock.
void spawn_margin_retry_watch(app::ZerodhaState state, std::uint64_t generation,
                              module_events::EventReceiver order_events,
                              std::vector<MarginWatchEntry> entries);

// The whole batch (see the top). Errors that end the request (nothing is placed after them):
// Input "Client ID does not match the authenticated account"; require_trading_ready's;
// Unauthorized (shutdown or a login change while waiting for the lock, another generation);
// Input "A batch must contain between 1 and 100 order legs"; Sync "Order outcome unknown;
// reconcile orders before retrying" while a placement of this login is unreconciled;
// cancel_open_orders's error; Sync "Prerequisite order cancellation failed; no exit orders were
// sent" when any cancellation was refused or its outcome is unknown; Sync "Order cancellation is
// not yet confirmed; no exit was sent. Reconcile orders before retrying." after 5 s; Sync
// "Cancellation event stream unavailable; no exit was sent"; Input "A batch may contain at most
// 400 local slices". Every later failure belongs to its leg or slice.
[[nodiscard]] foundation::runtime::Task<std::expected<BatchOutcome, ApiError>> run_order_batch(
    app::ZerodhaState state, PlaceOrders request);

// The handler: 200 with the BatchOutcome, or api_error_response of the error. Runs
// run_order_batch as a back-end task and awaits it; dropping this await leaves the batch running.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> place_order_batch(
    app::ZerodhaState state, PlaceOrders request);

}  // namespace zerodha_backend::trading::execution
