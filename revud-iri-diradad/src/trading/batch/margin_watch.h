// revud_iri_diradad::trading::batch margin watch: the background side of a batch's margin
// refusals.
//
// A slice that Kotak refused for margin is placed again at smaller quantities by
// `kotak_margin_retry_task` (the rounds of place_order_with_margin_retry); an order it gets
// placed is put back on the batch's watch list with the round that placed it, so a later margin
// rejection of that order goes on from the next round and never starts over at a larger size.
// `watch_order_feed_for_margin_rejection` reads the "order" events of the module channel
// `trading_events` (Kotak's own keys `nOrdNo`, `ordSt`, `fldQty`, `rejRsn`) for a fixed window
// after the batch started: a watched order stays on the list until a report shows it final
// (complete, rejected, cancelled), and only a margin rejection with nothing filled (broker-core's
// is_margin_rejection_report with Kotak's wording) starts a retry task for it. The back end's
// stop (the cancellation token of the submitter's mutation tasks) ends the watch at once.
//
// Events (target revud_iri_diradad::trading::batch): WARN "margin rejection detected via
// WebSocket, scheduling retry" (order_id, reason, status); ERROR "margin retry exhausted" (error:
// the display text of whatever ended the retry).
//
// Neither holds the back end's shared state, only its order submitter: once the back end is gone
// its channel closes and a watcher still waiting ends at once.
//
// Thread safety: both are tasks of their own; the watch list's mutex is held for one remove or
// one insert, never across a request.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/trading/batch/batch.h"

#include <chrono>
#include <memory>

namespace revud_iri_diradad::trading::batch {

// How long a batch's watcher reads the order events after it started.
inline constexpr std::chrono::seconds kMarginWatchWindow{5};

// Places the watched order again from the round after the entry's; an answer with an order
// number puts that number on `watch` with the entry's slice and the answered round; an error
// logs ERROR "margin retry exhausted".
[[nodiscard]] foundation::runtime::Task<void> kotak_margin_retry_task(
    MarginWatchEntry entry, std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, SharedMarginWatchMap watch);

// Reads `events` until `window` has passed since the call or the channel reports an error
// (closed, or the reader fell behind). Ignores events other than "order", those without a text
// `nOrdNo` and those whose `ordSt` is not final; a final report for a watched number removes its
// entry, and when the report reads as a margin rejection (status rejected, `fldQty` 0, a `rejRsn`
// with a margin marker) a retry task is started (detached) for it.
[[nodiscard]] foundation::runtime::Task<void> watch_order_feed_for_margin_rejection(
    module_events::ModuleReceiver events, SharedMarginWatchMap watch,
    std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, foundation::runtime::Duration window = kMarginWatchWindow);

}  // namespace revud_iri_diradad::trading::batch
