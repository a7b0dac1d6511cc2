// revud_iri_diradad::trading::batch execute: one place-orders batch of the Kotak back end.
//
// `kotak_execute_order_batch` copies the instrument registry, optionally cancels every open order
// first (cancel_first.h: places nothing unless every cancel was taken and is final), prepares the
// legs (market protection,
// freeze-limit slices), turns each prepared leg into a place request, starts the margin watcher
// on `trading_events`, places every BUY slice and then, 150 ms later when both sides have slices,
// every SELL slice, at most ten requests in flight, and answers one JSON value:
//   {"success", "data": {"total", "succeeded", "failed", "results"}} plus "error" (nothing
//   succeeded) or "message" ("<s> accepted, <f> failed or uncertain" when some failed).
// The counts, the message and `success` are broker core's batch outcome of the entries
// (kotak_batch_outcome): only a slice Kotak answered with an order number succeeded; one whose
// outcome is unknown (answered without a number, or lost after it was sent) counts as failed
// and keeps its state "unknown". `error` is the first entry's error text, else that message.
// One result entry per refused leg or placed slice; those of a phase in completion order. A slice
// that Kotak refused for margin (a Rejected refusal that reads as one, never an exit slice) is
// retried in the background at smaller sizes; the reply does not wait for it.
//
// The batch never stops half-way on its own: run it in a task of its own and await that task's
// handle, so a caller that goes away drops only its await (the runner starts no further request
// once the batch task itself is cancelled).
//
// Summary (target revud_iri_diradad::trading::batch), none for the early returns:
//   ERROR "[PLACE ORDER] Batch failed (API: <ms>ms) — <failed>/<total> failed or uncertain,
//          errors=[...]"
//   WARN  "[PLACE ORDER] Batch partial (API: <ms>ms) — <s>/<total> succeeded, <f> failed or
//          uncertain, ids=[...], errors=[...]"
//   INFO  "[PLACE ORDER] Batch success (API: <ms>ms) — <s>/<total> succeeded, ids=[...]"
//
// Thread safety: each call works on its own values; the shared state is only read.
#pragma once

#include "broker-core/src/orders/batch_outcome.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/batch/batch.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace revud_iri_diradad::trading::batch {

inline constexpr std::string_view kCancelAllIncomplete =
    "Some working Kotak orders could not be cancelled. Reconcile the order book before retrying.";

// The result entries of one batch, in the order they were made.
struct KotakBatchTally {
  std::vector<nlohmann::json> results;
};

// Broker core's outcome of a batch's (or a square-off's) result entries: an entry succeeded when
// it is `success` true with a reply (`data`) that carries an order number; every other entry,
// answered without a number included, counts as failed or uncertain.
[[nodiscard]] broker_core::orders::BatchOutcome kotak_batch_outcome(
    std::span<const nlohmann::json> results);

// The quantity text of a place request read as an unsigned integer (an optional "+"); 0 when it
// does not read.
[[nodiscard]] std::uint64_t kotak_slice_quantity(std::string_view qt);

// The batch before anything is sent: the refused legs' entries (counted as failed) and the
// slices, interleaved round by round and split by side, each keeping its order (broker-core's
// batch rules).
struct KotakBatchPlan {
  KotakBatchTally tally;
  std::vector<KotakBatchLeg> buys;
  std::vector<KotakBatchLeg> sells;
};
[[nodiscard]] KotakBatchPlan kotak_plan_order_batch(
    const std::vector<routes::PlaceOrderRouteRequest>& legs,
    const market::registry::InstrumentRegistry& registry,
    const market::broadcast::KotakMarketState& prices);

// The entry of an answered slice: "acknowledged" with the order number, else "unknown".
[[nodiscard]] nlohmann::json kotak_batch_answered_entry(const KotakBatchLeg& slice,
                                                        nlohmann::json reply,
                                                        const std::optional<std::string>& number);
// The entry of a failed slice: "unknown" after an UnknownOutcome (it may stand) or a margin
// refusal (retried), else "rejected" (nothing was placed).
[[nodiscard]] nlohmann::json kotak_batch_failed_entry(const KotakBatchLeg& slice,
                                                      const KotakError& error, bool margin_refusal);

// Places one side's slices (at most ten in flight, each through the shared limiter) and appends
// their entries in completion order; answered orders with a number that are no exit go on
// `watch`, margin refusals start a detached retry task. Yields (source index, order number) of
// the answered slices with a number.
[[nodiscard]] foundation::runtime::Task<std::vector<std::pair<std::size_t, std::string>>>
kotak_submit_batch_phase(std::vector<KotakBatchLeg> slices, KotakBatchTally& tally,
                         SharedMarginWatchMap watch,
                         std::shared_ptr<const market::registry::InstrumentRegistry> registry,
                         lib::SharedKotakAppState state);

// The reply value of a tally (see the top).
[[nodiscard]] nlohmann::json kotak_batch_reply(KotakBatchTally tally);

// The batch (see the top). Errors: Kotak "market registry not loaded" (nothing sent), and those
// of reading the order book for the cancel-all. Refusals as values: "orders cannot be empty",
// kCancelAllIncomplete (a cancellation refused, of unknown outcome or not final within 5 s).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_execute_order_batch(lib::SharedKotakAppState state, routes::PlaceOrdersBody body);

}  // namespace revud_iri_diradad::trading::batch
