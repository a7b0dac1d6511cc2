// revud_iri_diradad::lib sfeed_consumer: the task that turns every decoded market-feed message
// into market state, events and stored ticks.
//
// `kotak_consume_sfeed` takes the messages off the SFeed queue one at a time, in queue order, and
// for each: records index ticks, prices and open interest in the market state; keeps exchange
// statuses and the indicative closes of known indices; publishes the message's market events;
// for a `Quote` or `Brief` of a leg of the selected chain, at most once a second, hands one ATM
// straddle sample (parity strike, both legs priced above 0) under the straddle key of the chain's
// underlying and expiry to the tick recorder; hands a `Quote` or `Index` to the tick recorder as
// one `ticks` row; and at an index price completes a chain selection that was waiting for that
// index, publishing the new chain's "option_chain_snapshot". Nothing on the way from a message
// to its events waits for the disk: the recorder (market/storage/recorder.h) queues the rows
// without waiting and commits them in batches, and it logs what it loses; a state without a
// recorder stores nothing. A failed chain selection is logged at WARN and the next message is
// handled; only a closed queue ends the task ("SFeed consumer stopped").
//
// The one-second wait between straddle samples is measured on the monotonic clock given; it
// restarts at every attempt, also one that writes nothing.
//
// Thread safety: one task; the market state and the tick recorder guard themselves.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace revud_iri_diradad::lib {

// The `ticks` row of a `Quote` or an `Index`; none for the other messages. Its time is the
// message's own (whole Unix seconds) when positive and representable, else `now`.
[[nodiscard]] std::optional<market::storage::KotakTickRow> kotak_tick_from_message(
    const market::feed::protocol::SFeedMessage& message, foundation::runtime::SystemTime now);

// A strike as stored with a straddle sample: the fraction dropped, negative values 0, values
// beyond the column's range its largest value.
[[nodiscard]] std::int64_t kotak_straddle_strike(double strike);

// One ATM straddle sample of (underlying, expiry) under their straddle key, stamped `now`.
[[nodiscard]] market::storage::KotakStraddleSample kotak_straddle_sample(
    const std::string& underlying, const std::string& expiry, double strike,
    const market::registry::KotakInstrument& call, const market::registry::KotakInstrument& put,
    double call_price, double put_price, foundation::runtime::SystemTime now);

// The consumer task (see the top); ends when every sender of `messages` is gone.
[[nodiscard]] foundation::runtime::Task<void> kotak_consume_sfeed(
    foundation::runtime::mpsc::Receiver<market::feed::protocol::SFeedMessage> messages,
    SharedKotakAppState state, module_events::ModuleChannel market_events,
    std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic =
        foundation::runtime::steady_monotonic_clock());

}  // namespace revud_iri_diradad::lib
