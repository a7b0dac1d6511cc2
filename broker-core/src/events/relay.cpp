#include "broker-core/src/events/relay.h"

#include "broker-core/src/events/envelope.h"

#include <string>

namespace broker_core::events {

namespace rt = foundation::runtime;

std::optional<nlohmann::json> pass_through(const Event& event) {
  return event_json(event);
}

rt::Task<void> relay_events(EventReceiver in, EnvelopeSender out, RelayTransform transform) {
  for (;;) {
    auto next = co_await in.recv();
    if (!next) {
      if (next.error().kind != rt::broadcast::RecvError::Kind::Lagged) co_return;  // closed
      (void)out.send(std::make_shared<const nlohmann::json>(
          event_envelope("resync_required", nlohmann::json::object())));
      continue;
    }
    auto envelope = transform(**next);
    // No client on the stream is not a failure: the envelope is simply gone.
    if (envelope) (void)out.send(std::make_shared<const nlohmann::json>(std::move(*envelope)));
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
    std::vector<std::pair<EventSender, EnvelopeSender>> pairs, RelayTransform transform) {
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pairs.size());
  std::size_t index = 0;
  for (auto& [channel, stream] : pairs) {
    std::string name = index == 0   ? "market relay"
                       : index == 1 ? "trading relay"
                                    : "event relay " + std::to_string(index);
    ++index;
    auto handle =
        tasks.spawn(ex, std::move(name), relay_events(channel.subscribe(), stream, transform));
    if (handle) handles.push_back(std::move(*handle));
  }
  return handles;
}

}  // namespace broker_core::events
