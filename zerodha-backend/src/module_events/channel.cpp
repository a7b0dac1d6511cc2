#include "zerodha-backend/src/module_events/channel.h"

#include "foundation/src/time/time.h"

namespace zerodha_backend::module_events {

namespace rt = foundation::runtime;

EventSender new_event_channel() {
  return rt::broadcast::channel<EventPtr>(kMarketEventCapacity).first;
}

EventSender new_trading_stream_channel() {
  return rt::broadcast::channel<EventPtr>(kTradingEventCapacity).first;
}

void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data,
                   const rt::Clock& clock) {
  auto ev = std::make_shared<const BackendEvent>(
      BackendEvent{std::string(event),
                   foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc),
                   std::move(data)});
  // No receiver (no relay, no client) is not a failure: the event is simply gone.
  (void)channel.send(std::move(ev));
}

void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data) {
  publish_event(channel, event, std::move(data), *rt::system_clock());
}

}  // namespace zerodha_backend::module_events
