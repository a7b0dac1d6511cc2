// fyers_backend::lib hub: the Fyers back end's part of broker core's event hub
// (broker-core/src/events/hub.h): its snapshot provider and its relays
// (broker-core/src/events/relay.h).
//
// The relays are broker core's with the pass-through transform: every internal event reaches its
// outward stream unchanged, with its own `ts`; a relay that falls behind sends one
// "resync_required" with {} per lag and goes on with the oldest event still kept; a send that
// finds no client is dropped without a report.
//
// The trading snapshot is read in one hold of the `trading` lock, so its orders, positions,
// revision and sync flag belong to one moment of the book.
//
// Thread safety: the streams' senders and the provider may be used from any task at once.
#pragma once

#include "broker-core/src/events/event.h"
#include "broker-core/src/events/hub.h"
#include "broker-core/src/events/relay.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace fyers_backend::lib {

using FyersEventHub = broker_core::events::EventHub;

// Both outward streams without subscribers (32,768 market, 4,096 trading) and the provider
// below over `state`.
[[nodiscard]] FyersEventHub new_fyers_event_hub(std::shared_ptr<state::FyersState> state);

// The snapshot of a stream (0 market, any other trading). Trading: "snapshot_watermark" {},
// "orders_snapshot" (every cached order, ascending by id), "position" {"positions", "revision"}
// and "sync_status" {"error": null, "synced", "synchronizing": not synced}, stamped in that order
// by the state's clock. Market: the chain snapshots of fyers_build_chain_snapshots.
[[nodiscard]] foundation::runtime::Task<std::vector<nlohmann::json>> fyers_socket_snapshot(
    std::shared_ptr<const state::FyersState> state, std::uint8_t stream);

// Broker core's relay with the pass-through transform.
[[nodiscard]] inline foundation::runtime::Task<void> fyers_relay_events(
    broker_core::events::EventReceiver in, broker_core::events::EnvelopeSender out) {
  return broker_core::events::relay_events(std::move(in), std::move(out),
                                           broker_core::events::pass_through);
}

// The market and trading relays ("market relay", "trading relay") as tasks of the back end's
// group, from the state's internal streams to the hub's; subscribed before this returns.
[[nodiscard]] std::vector<foundation::runtime::JoinHandle<void>> fyers_spawn_event_relays(
    const foundation::runtime::TaskGroup& tasks, foundation::runtime::Executor ex,
    const state::FyersState& state, const FyersEventHub& hub);

}  // namespace fyers_backend::lib
