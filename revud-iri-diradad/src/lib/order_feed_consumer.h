// revud_iri_diradad::lib order_feed_consumer: the task that turns the order feed's reports into
// trading events.
//
// `kotak_consume_order_feed` takes the entries off the order-feed queue in order. An order report
// gets its instrument from the shared registry snapshot (by segment and trading symbol, else by
// segment and token) and goes out as an "order" event in Kotak's keys, without `instrument` when
// the registry is not loaded or does not know it. A position report only says something changed:
// it asks the back end's position re-seeds (`state->position_refresh`,
// broker-core/src/runtime/coalesced_runs.h) for one, which publishes "position" (the rows) then
// "position_snapshot" ({"revision", "positions"}) on the back end's `trading_events` once Kotak
// answered (a failed one logs WARN "Unable to reconcile a Kotak position update" and publishes
// nothing). The consumer never waits for Kotak: order reports are published as they come, whatever
// re-seed runs. A closed queue logs INFO "order feed consumer stopped" and ends the task.
//
// Thread safety: one task per back-end start; it keeps no state between entries.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/trading/feed/client.h"

#include <optional>
#include <string_view>

namespace revud_iri_diradad::lib {

// "EQUITY" for nse_cm and bse_cm, "IO" for bse_fo, "OPTIDX" for anything else (ASCII case
// ignored). A position row's rule also takes "bsefo"; an order report's does not.
[[nodiscard]] std::string_view kotak_order_instrument_type(std::string_view exchange_segment);

// The report's instrument from `registry`, none when it is not there.
[[nodiscard]] std::optional<market::routes::InstrumentDescriptor> kotak_order_instrument(
    const market::registry::InstrumentRegistry& registry,
    const trading::feed::client::OrderData& order);

[[nodiscard]] foundation::runtime::Task<void> kotak_consume_order_feed(
    foundation::runtime::mpsc::Receiver<trading::feed::client::OrderFeedEvent> messages,
    SharedKotakAppState state, module_events::ModuleChannel trading_events);

}  // namespace revud_iri_diradad::lib
