// zerodha_backend::module_events hub: the back end's part of broker core's event hub
// (broker-core/src/events/hub.h): its snapshot provider, and the data its snapshots and status
// events carry.
//
// The hub's two streams are fed from the module-event channels by broker core's relays with the
// pass-through transform (broker-core/src/events/relay.h): every module event becomes the
// envelope {data, event, ts} with its own publication time; a relay that falls behind its
// channel sends one `resync_required` per lag report and carries on with the oldest event still
// kept; a slow client never blocks a publisher.
//
// Thread safety: the hub's senders and the provider may be used from any task at once.
#pragma once

#include "broker-core/src/events/hub.h"
#include "broker-core/src/events/relay.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace zerodha_backend::module_events {

using broker_core::events::Envelope;
using broker_core::events::EnvelopeReceiver;
using broker_core::events::EnvelopeSender;
using broker_core::events::EventHub;
using broker_core::events::kMarketStreamCapacity;
using broker_core::events::kTradingStreamCapacity;
using broker_core::events::SnapshotProvider;

// Both streams without receivers, and a provider bound to its own copy of `state`.
[[nodiscard]] EventHub new_zerodha_event_hub(const app::ZerodhaState& state);

// Broker core's relay with the pass-through transform.
[[nodiscard]] inline foundation::runtime::Task<void> relay_module_events(EventReceiver in,
                                                                         EnvelopeSender out) {
  return broker_core::events::relay_events(std::move(in), std::move(out),
                                           broker_core::events::pass_through);
}

// Broker core's spawn of one relay per pair (market, then trading), with the pass-through
// transform.
[[nodiscard]] inline std::vector<foundation::runtime::JoinHandle<void>> spawn_module_event_relays(
    foundation::runtime::Executor ex, std::vector<std::pair<EventSender, EnvelopeSender>> pairs) {
  return broker_core::events::spawn_event_relays(std::move(ex), std::move(pairs),
                                                 broker_core::events::pass_through);
}
// The same, as tasks of the back end's group.
[[nodiscard]] inline std::vector<foundation::runtime::JoinHandle<void>> spawn_module_event_relays(
    const foundation::runtime::TaskGroup& tasks, foundation::runtime::Executor ex,
    std::vector<std::pair<EventSender, EnvelopeSender>> pairs) {
  return broker_core::events::spawn_event_relays(tasks, std::move(ex), std::move(pairs),
                                                 broker_core::events::pass_through);
}

// The snapshot of a channel (Channel::Market, any other is trading): `connection_status` first;
// the trading channel then, read under the trading-state lock, `orders_snapshot`, `position`,
// `sync_status` and `snapshot_watermark` (whose ts is the latest). Completes without waiting.
foundation::runtime::Task<std::vector<nlohmann::json>> zerodha_socket_snapshot(
    app::ZerodhaState state, std::uint8_t channel);

// The data of `connection_status`: {"connected": b, "status": "Connected" | "Disconnected"}.
using broker_core::events::connection_status_data;

// The data of `sync_status`: {"error": last error or null, "synced", "synchronizing"}.
[[nodiscard]] nlohmann::json sync_status_data(const app::TradingState& trading);

// The order and position books as the `orders_snapshot` and `position` events carry them; the
// caller holds the trading-state lock. Written by the trading services (trading/state.h).
[[nodiscard]] nlohmann::json orders_snapshot_json(const app::ZerodhaState& state,
                                                  const app::TradingState& trading);
[[nodiscard]] nlohmann::json positions_snapshot_json(const app::ZerodhaState& state,
                                                     const app::TradingState& trading);

enum class Feed { Market, Trading };

// Called by the ticker workers when a feed's socket connects or disconnects: sets the feed's
// connected flag; for the trading feed also raises the connection epoch, clears `synced`, sets
// `synchronizing` to `connected` and, on connect, drops the held-back order updates and their
// overflow mark; then
// publishes `connection_status` on the feed's module-event channel.
void publish_connection_status(const app::ZerodhaState& state, Feed feed, bool connected);

}  // namespace zerodha_backend::module_events
