#include "broker-core/src/events/event.h"

#include "foundation/src/time/time.h"

namespace broker_core::events {

namespace rt = foundation::runtime;

EventSender new_module_channel(std::size_t capacity) {
  return rt::broadcast::channel<EventPtr>(capacity).first;
}

EventPtr make_event(std::string_view event, nlohmann::json data, const rt::Clock& clock) {
  return std::make_shared<const Event>(
      std::string(event),
      foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc),
      std::move(data));
}

void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data,
                   const rt::Clock& clock) {
  // No receiver (no relay, no client) is not a failure: the event is simply gone.
  (void)channel.send(make_event(event, std::move(data), clock));
}

nlohmann::json event_json(const Event& event) {
  nlohmann::json out = nlohmann::json::object();
  out["data"] = event.data;
  out["event"] = event.event;
  out["ts"] = event.ts;
  return out;
}

nlohmann::json connection_status_data(bool connected) {
  return {{"connected", connected}, {"status", connected ? "Connected" : "Disconnected"}};
}

}  // namespace broker_core::events
