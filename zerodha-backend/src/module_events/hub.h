// zerodha_backend::module_events hub: what the back end hands the front door for its clients.
//
// Two broadcast streams of ready-made envelopes ({data, event, ts}): the market stream (32,768)
// and the trading stream (4,096), fed from the module-event channels by two relay tasks, and a
// snapshot provider that tells a newly connected client the current state of a channel. A relay
// that falls behind its module-event channel sends one `resync_required` per lag report and
// carries on with the oldest event still kept; a slow client never blocks a publisher.
//
// Thread safety: the hub's senders and the provider may be used from any task at once.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zerodha_backend::module_events {

// An envelope on a hub stream, shared by every client that receives it.
using Envelope = std::shared_ptr<const nlohmann::json>;
using EnvelopeSender = foundation::runtime::broadcast::Sender<Envelope>;
using EnvelopeReceiver = foundation::runtime::broadcast::Receiver<Envelope>;

inline constexpr std::size_t kMarketStreamCapacity = 32768;
inline constexpr std::size_t kTradingStreamCapacity = 4096;

// Channel (0 market, 1 trading) -> the envelopes of that channel's snapshot, in order. May be
// called any number of times, from any task.
using SnapshotProvider =
    std::function<foundation::runtime::Task<std::vector<nlohmann::json>>(Channel)>;

struct EventHub {
  EnvelopeSender market;
  EnvelopeSender trading;
  SnapshotProvider snapshot;
};

// Both streams without receivers, and a provider bound to its own copy of `state`.
[[nodiscard]] EventHub new_zerodha_event_hub(const app::ZerodhaState& state);

// Subscribes a receiver on each module-event channel at once and spawns one relay per pair, in
// the order given (market, then trading). Yields the relay handles.
[[nodiscard]] std::vector<foundation::runtime::JoinHandle<void>> spawn_module_event_relays(
    foundation::runtime::Executor ex, std::vector<std::pair<EventSender, EnvelopeSender>> pairs);

// Moves module events to `out` as envelopes carrying their own publication time, until every
// sender of the module-event channel is gone. On a lag, sends `resync_required` with {} (stamped
// now) and continues. Send failures (no client) are ignored.
foundation::runtime::Task<void> relay_module_events(EventReceiver in, EnvelopeSender out);

// The envelope of a module event: {data, event, ts} with the event's own ts.
[[nodiscard]] nlohmann::json event_envelope_to_value(const BackendEvent& event);

// The snapshot of a channel: `connection_status` first; the trading channel then, read under
// the trading-state lock, `orders_snapshot`, `position`, `sync_status` and `snapshot_watermark`
// (whose ts is the latest). Completes without waiting.
foundation::runtime::Task<std::vector<nlohmann::json>> zerodha_socket_snapshot(
    app::ZerodhaState state, Channel channel);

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
