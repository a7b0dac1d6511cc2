// broker_core::events relay: the task that moves a back end's module events (event.h) onto a
// hub stream (hub.h) as envelopes, one relay per module channel.
//
// Each record goes through the back end's transform: it yields the envelope to send, or none to
// drop the record (`pass_through` sends every record as it is, with its own `ts`). A relay that
// falls behind its module channel sends one `resync_required` with {} (stamped now) per lag
// report and goes on with the oldest record still kept, so its clients hear of the loss and then
// get the newest records in order. A send that finds no client is not a failure; a record that
// finds no client on the hub stream is dropped without going through the transform, so a
// transform must not count on seeing every record (it is a pure mapping). The relay ends
// when every sender of its module channel is gone and it has forwarded what was left, or, when
// spawned with a drain token, once that is cancelled and it has forwarded what the channel held.
//
// A relay with a `linger` looks at its channel again that long after a look that forwarded
// something, instead of waiting on it: a record sent while the relay lingers wakes nobody and goes
// out at the next look, at most `linger` later, so a burst costs its publishers one wake-up per
// period rather than one per record. A record sent to an idle relay (one whose last look found
// nothing) wakes it at once, as without a linger. The order of the records is kept either way.
//
// Thread safety: each relay runs as its own task; the transform is called from that task only,
// but one transform may serve several relays at once.
#pragma once

#include "broker-core/src/events/event.h"
#include "broker-core/src/events/hub.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace broker_core::events {

// The envelope a record becomes on the hub stream, or none when the record is dropped.
using RelayTransform = std::function<std::optional<nlohmann::json>(const Event& event)>;

// The trading relay's linger (spawn_event_relays). The market relay has none.
inline constexpr foundation::runtime::Duration kTradingRelayLinger = std::chrono::microseconds(250);

// Every record as it is: event_json(event).
[[nodiscard]] std::optional<nlohmann::json> pass_through(const Event& event);

// Forwards `in` to `out` through `transform` until every sender of the module channel is gone;
// with a `linger` as described above.
[[nodiscard]] foundation::runtime::Task<void> relay_events(
    EventReceiver in, EnvelopeSender out, RelayTransform transform,
    foundation::runtime::Duration linger = foundation::runtime::Duration::zero());

// The same, and also ends once `drain` is cancelled and it has forwarded every record the channel
// held by then: a back end's stop ends its relays this way, so nothing published before the stop
// asked is lost. A lingering relay sees the drain at its next look, at most `linger` later.
[[nodiscard]] foundation::runtime::Task<void> relay_events(
    EventReceiver in, EnvelopeSender out, RelayTransform transform,
    foundation::runtime::CancellationToken drain,
    foundation::runtime::Duration linger = foundation::runtime::Duration::zero());

// Subscribes to each module channel at once (nothing sent after this call is missed) and spawns
// one relay per pair, in order, each with `transform`; yields their handles.
[[nodiscard]] std::vector<foundation::runtime::JoinHandle<void>> spawn_event_relays(
    foundation::runtime::Executor ex, std::vector<std::pair<EventSender, EnvelopeSender>> pairs,
    RelayTransform transform);

// The same, each relay a task of the back end's group `tasks` ("market relay" for the first pair,
// "trading relay" for the second, "event relay N" after them); none once the group is closed.
// The trading relay lingers kTradingRelayLinger; the others do not linger.
// With `drain`, each relay also ends as the drained form above does.
[[nodiscard]] std::vector<foundation::runtime::JoinHandle<void>> spawn_event_relays(
    const foundation::runtime::TaskGroup& tasks, foundation::runtime::Executor ex,
    std::vector<std::pair<EventSender, EnvelopeSender>> pairs, RelayTransform transform,
    std::optional<foundation::runtime::CancellationToken> drain = std::nullopt);

}  // namespace broker_core::events
