#include "broker-core/src/events/relay.h"

#include "broker-core/src/events/envelope.h"

#include <expected>
#include <string>

namespace broker_core::events {

namespace rt = foundation::runtime;

std::optional<nlohmann::json> pass_through(const Event& event) {
  return event_json(event);
}

namespace {

using Received = std::expected<EventPtr, rt::broadcast::RecvError>;

// Sends one received item on: the record through the transform, a lag as one resync notice.
// False when the channel is closed.
bool forward(Received next, const EnvelopeSender& out, const RelayTransform& transform) {
  if (!next) {
    if (next.error().kind != rt::broadcast::RecvError::Kind::Lagged) return false;  // closed
    (void)out.send(std::make_shared<const nlohmann::json>(
        event_envelope("resync_required", nlohmann::json::object())));
    return true;
  }
  // No client on the stream is not a failure: the record is simply gone, and no envelope (a
  // deep copy of its data) is made for nobody.
  if (out.receiver_count() == 0) return true;
  auto envelope = transform(**next);
  if (envelope) (void)out.send(std::make_shared<const nlohmann::json>(std::move(*envelope)));
  return true;
}

}  // namespace

rt::Task<void> relay_events(EventReceiver in, EnvelopeSender out, RelayTransform transform) {
  for (;;) {
    // Awaited into a local first: GCC 12 mishandles a co_await inside a call's arguments.
    Received next = co_await in.recv();
    if (!forward(std::move(next), out, transform)) co_return;
  }
}

rt::Task<void> relay_events(EventReceiver in, EnvelopeSender out, RelayTransform transform,
                            rt::CancellationToken drain) {
  // An idle relay waits on its channel alone; the drain wakes that wait. A race of the two waits
  // would start two tasks per event and unwind the loser by an exception.
  const auto wake_on_drain = drain.on_cancel(in.waker());
  for (;;) {
    Received next = co_await in.recv_unless([&drain] { return drain.is_cancelled(); });
    // Empty: everything the channel held when the drain was asked for has gone out.
    if (!next && next.error().kind == rt::broadcast::RecvError::Kind::Empty) co_return;
    if (!forward(std::move(next), out, transform)) co_return;
  }
}

std::vector<rt::JoinHandle<void>> spawn_event_relays(
    rt::Executor ex, std::vector<std::pair<EventSender, EnvelopeSender>> pairs,
    RelayTransform transform) {
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pairs.size());
  for (auto& [channel, stream] : pairs) {
    handles.push_back(rt::spawn(ex, relay_events(channel.subscribe(), stream, transform)));
  }
  return handles;
}

std::vector<rt::JoinHandle<void>> spawn_event_relays(
    const rt::TaskGroup& tasks, rt::Executor ex,
    std::vector<std::pair<EventSender, EnvelopeSender>> pairs, RelayTransform transform,
    std::optional<rt::CancellationToken> drain) {
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pairs.size());
  std::size_t index = 0;
  for (auto& [channel, stream] : pairs) {
    std::string name = index == 0   ? "market relay"
                       : index == 1 ? "trading relay"
                                    : "event relay " + std::to_string(index);
    ++index;
    auto relay = drain ? relay_events(channel.subscribe(), stream, transform, *drain)
                       : relay_events(channel.subscribe(), stream, transform);
    auto handle = tasks.spawn(ex, std::move(name), std::move(relay));
    if (handle) handles.push_back(std::move(*handle));
  }
  return handles;
}

}  // namespace broker_core::events
