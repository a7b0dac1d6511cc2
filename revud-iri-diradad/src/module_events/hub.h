// revud_iri_diradad::module_events hub: what the Kotak back end hands the front door for its
// clients, and the relays that fill it.
//
// The hub has two broadcast streams of ready envelopes ({data, event, ts}): market (32,768) and
// trading (4,096), and a snapshot provider that tells a newly connected client the present state
// of a stream. One relay task per module channel forwards its records to a stream. On the way:
// "order" data becomes the common order record (an unusable report becomes "resync_required"
// with {"reason": "Invalid broker order update"} instead); "position_snapshot" becomes "position"
// with every row of a `positions` list normalised (`positions` added as null when absent);
// "position" records are dropped; other names pass unchanged. Forwarded records keep their own
// `ts`. A relay that falls behind its module channel sends "resync_required" with {} and goes on
// with the oldest record still kept. Names are matched exactly.
//
// Thread safety: the streams' senders and the provider may be used from any task at once.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace revud_iri_diradad::module_events {

using Envelope = std::shared_ptr<const nlohmann::json>;
using EnvelopeSender = foundation::runtime::broadcast::Sender<Envelope>;

inline constexpr std::size_t kMarketStreamCapacity = 32768;
inline constexpr std::size_t kTradingStreamCapacity = 4096;

// Stream index (0 market, any other trading) -> the envelopes a new client receives first.
using SnapshotProvider =
    std::function<foundation::runtime::Task<std::vector<nlohmann::json>>(std::uint8_t)>;

struct KotakEventHub {
  EnvelopeSender market;
  EnvelopeSender trading;
  SnapshotProvider snapshot;
};

// Both streams without subscribers and a provider holding `state`.
[[nodiscard]] KotakEventHub new_kotak_event_hub(lib::SharedKotakAppState state);

// The market stream's snapshot: "connection_status" of the market feed. The trading stream's:
// "connection_status" of the order feed. Neither waits for a feed client's mutex.
[[nodiscard]] foundation::runtime::Task<std::vector<nlohmann::json>> kotak_snapshot(
    lib::SharedKotakAppState state, std::uint8_t stream);

// What the relay sends for one record (see the top); none when the record is dropped.
[[nodiscard]] std::optional<nlohmann::json> kotak_relay_envelope(const KotakEvent& event);

// Forwards `in` to `out` until every sender of the module channel is gone.
[[nodiscard]] foundation::runtime::Task<void> kotak_relay_events(ModuleReceiver in,
                                                                 EnvelopeSender out);

// Subscribes to each module channel at once (nothing sent after this call is missed) and spawns
// one relay per pair, in order; yields their handles.
[[nodiscard]] std::vector<foundation::runtime::JoinHandle<void>> kotak_spawn_event_relays(
    foundation::runtime::Executor ex, std::vector<std::pair<ModuleChannel, EnvelopeSender>> pairs);

}  // namespace revud_iri_diradad::module_events
