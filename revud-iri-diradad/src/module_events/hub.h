// revud_iri_diradad::module_events hub: the Kotak back end's part of broker core's event hub
// (broker-core/src/events/hub.h): its snapshot provider and the transform its relays apply
// (broker-core/src/events/relay.h).
//
// The transform: "order" data becomes the common order record (an unusable report becomes
// "resync_required" with {"reason": "Invalid broker order update"} instead); "position_snapshot"
// becomes "position" with every row of a `positions` list normalised (`positions` added as null
// when absent); "position" records are dropped; other names pass unchanged. Forwarded records
// keep their own `ts`. Names are matched exactly. A relay that falls behind its module channel
// sends "resync_required" with {} and goes on with the oldest record still kept.
//
// Thread safety: the streams' senders and the provider may be used from any task at once.
#pragma once

#include "broker-core/src/events/hub.h"
#include "broker-core/src/events/relay.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace revud_iri_diradad::module_events {

using broker_core::events::Envelope;
using broker_core::events::EnvelopeSender;
using broker_core::events::kMarketStreamCapacity;
using broker_core::events::kTradingStreamCapacity;
using broker_core::events::SnapshotProvider;
using KotakEventHub = broker_core::events::EventHub;

// Both streams without subscribers and a provider holding `state`.
[[nodiscard]] KotakEventHub new_kotak_event_hub(lib::SharedKotakAppState state);

// The market stream's snapshot: "connection_status" of the market feed, then the selected
// chain's snapshot when there is one. The trading stream's: "connection_status" of the order
// feed. Neither waits for a feed client's mutex.
[[nodiscard]] foundation::runtime::Task<std::vector<nlohmann::json>> kotak_snapshot(
    lib::SharedKotakAppState state, std::uint8_t stream);

// The transform (see the top): what the relay sends for one record; none when it is dropped.
[[nodiscard]] std::optional<nlohmann::json> kotak_relay_envelope(const KotakEvent& event);

// Broker core's relay with the transform above.
[[nodiscard]] inline foundation::runtime::Task<void> kotak_relay_events(ModuleReceiver in,
                                                                        EnvelopeSender out) {
  return broker_core::events::relay_events(std::move(in), std::move(out), kotak_relay_envelope);
}

// Broker core's spawn of one relay per pair, with the transform above.
[[nodiscard]] inline std::vector<foundation::runtime::JoinHandle<void>> kotak_spawn_event_relays(
    foundation::runtime::Executor ex, std::vector<std::pair<ModuleChannel, EnvelopeSender>> pairs) {
  return broker_core::events::spawn_event_relays(std::move(ex), std::move(pairs),
                                                 kotak_relay_envelope);
}
// The same, as tasks of the back end's group.
[[nodiscard]] inline std::vector<foundation::runtime::JoinHandle<void>> kotak_spawn_event_relays(
    const foundation::runtime::TaskGroup& tasks, foundation::runtime::Executor ex,
    std::vector<std::pair<ModuleChannel, EnvelopeSender>> pairs) {
  return broker_core::events::spawn_event_relays(tasks, std::move(ex), std::move(pairs),
                                                 kotak_relay_envelope);
}

}  // namespace revud_iri_diradad::module_events
